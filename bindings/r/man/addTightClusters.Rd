\name{addTightClusters}
\alias{addTightClusters}
\title{Tight clusters of a SummarizedExperiment's genes, in its rowData}
\description{
Runs \code{\link{tightClusters}} on an assay of a \code{SummarizedExperiment}
(chosen by name) and returns the \code{SummarizedExperiment} with the labels
as a column of its \code{rowData} and the whole result in its
\code{metadata}, both under \code{name}.
}
\usage{
addTightClusters(x, wanted, startK, maxK, ..., assay = NULL,
                 name = "qorvex")
}
\arguments{
  \item{x}{a \code{SummarizedExperiment} with the genes as its rows.}
  \item{wanted, startK, maxK, ...}{the arguments of
    \code{\link{tightClusters}} (\code{standardize = TRUE} among them).}
  \item{assay}{the name (or number) of the assay to cluster; it may be left
    out only when \code{x} has a single assay.}
  \item{name}{the name of the \code{rowData} column and of the
    \code{metadata} entry written.}
}
\value{
\code{x} with \code{rowData(x)[[name]]} the integer labels of
\code{tightClusters} (\code{i} for the genes of the \code{i}-th tight cluster,
0 for a gene in no tight cluster) and \code{metadata(x)[[name]]} its
\code{qorvexClusters} result.
}
\seealso{\code{\link{tightClusters}}, \code{\link{qorvexClusters}}.}
\examples{
if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
  set.seed(1)
  profile <- rep(c(-4, 4), 3)
  x <- rbind(t(replicate(20, profile + rnorm(6, sd = 0.5))),
             t(replicate(20, -profile + rnorm(6, sd = 0.5))),
             matrix(rnorm(20 * 6), 20))
  dimnames(x) <- list(paste0("gene", seq_len(nrow(x))), paste0("s", 1:6))
  experiment <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = round(2^(x + 5)), logexprs = x))
  experiment <- addTightClusters(experiment, wanted = 2, startK = 3, maxK = 5,
                                 stableRunNeeded = 2, resampleRounds = 10,
                                 assay = "logexprs", standardize = TRUE,
                                 threads = 2)
  table(SummarizedExperiment::rowData(experiment)$qorvex)
  summary(S4Vectors::metadata(experiment)$qorvex)
}
}
\keyword{cluster}
