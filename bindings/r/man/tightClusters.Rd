\name{tightClusters}
\alias{tightClusters}
\title{Find tight clusters of genes}
\description{
Finds \code{wanted} tight clusters in an expression matrix, one after
another: genes that land in the same k-means cluster in almost every one of
many random subsamples of the genes and stay together while k grows from
\code{startK}. The clusters are the same, member for member, as those of the
\command{qorvex} command line's result file for the same values and
parameters, on every machine and for every thread count.
}
\usage{
tightClusters(x, wanted, startK, maxK, togetherSlack = 0.1,
              matchThreshold = 0.7, candidateLimit = 5,
              stableRunNeeded = 3, resampleRounds = 100,
              subSampFraction = 0.7, kmeansPasses = 1, threads = NULL,
              seed = NULL, roundStreams = FALSE, progress = FALSE,
              assay = 1L)
}
\arguments{
  \item{x}{a numeric matrix with one row per gene and one column per sample,
    \code{NA} (or \code{NaN}) where a value is missing; its row names are the
    gene IDs. A data frame of numeric columns is taken as its matrix. A
    Bioconductor \code{SummarizedExperiment} is accepted when that package is
    installed: the assay chosen by \code{assay} is used.}
  \item{wanted}{the number of tight clusters to find (the command line's
    wantedClusters).}
  \item{startK}{the number of k-means clusters the search of each tight
    cluster starts with.}
  \item{maxK}{the largest number of k-means clusters tried.}
  \item{togetherSlack}{how far below 1 the fraction of subsamples in which two
    genes share a k-means cluster may fall for them still to count as always
    together.}
  \item{matchThreshold}{the least overlap for a candidate at one k to count as
    the same cluster as one at the next k.}
  \item{candidateLimit}{how many candidates are kept at each k.}
  \item{stableRunNeeded}{for how many successive values of k a candidate must
    stay the same to be taken as a tight cluster.}
  \item{resampleRounds}{the number of random subsamples at each k.}
  \item{subSampFraction}{the fraction of the genes in each subsample (at most
    1).}
  \item{kmeansPasses}{the number of k-means runs on each subsample; the best
    one is kept.}
  \item{threads}{the number of threads, the calling one included; \code{NULL}
    uses every core. The clusters do not depend on it.}
  \item{seed}{\code{NULL}, or a whole number from 0 to 2147483647: the
    random generator starts from the seeds derived from it instead of its
    fixed seeds (the command line's \code{--seed}); comparing seeds shows how
    stable the clusters are.}
  \item{roundStreams}{\code{TRUE} for a random stream of its own for every
    subsampling round (the command line's \code{--round-streams}): the rounds
    run side by side over the threads; other clusters than the one stream
    gives, equally reproducible.}
  \item{progress}{\code{TRUE} to print the command line's progress lines as
    the search goes.}
  \item{assay}{for a \code{SummarizedExperiment}, the name or number of the
    assay to use (default the first); not used otherwise.}
}
\details{
The ten numbers are checked as on the command line: whole numbers within the
32-bit integer range where a whole number is expected, finite reals, and
\code{subSampFraction} at most 1. A bad argument stops with an error (of
class \code{qorvexArgumentError}) whose message begins with the argument's
name.

What the command line shows on standard error as
\samp{qorvex: warning: ...} about input that is probably not what was meant
or a search cut short (\code{maxK} below \code{startK}, k stopped rising at
the subsample size, no gene left for the remaining clusters) comes, once the
search is over, as an R warning with the same text, each text once. Its
condition has class \code{qorvexWarning}, so
\code{withCallingHandlers(..., qorvexWarning = function(w)
invokeRestart("muffleWarning"))} silences these alone. The result is the
same with or without them.

The search can be stopped with Ctrl-C (or Esc in the R GUI); it then ends
with an interrupt at the next subsample, and the next call starts afresh.
Calls run one at a time within an R process.
}
\value{
A list with
  \item{labels}{an integer vector, one element per row of \code{x} and named
    by its row names: \code{i} for the genes of the \code{i}-th tight cluster,
    0 for a gene in no tight cluster.}
  \item{clusters}{a list of \code{wanted} integer vectors, one per tight
    cluster in the order they were found: the row numbers (from 1) of its
    genes in increasing order, named by the row names of \code{x}. A cluster
    that was not found is empty.}
  \item{unclustered}{the row numbers of the genes in no tight cluster, named
    likewise.}
  \item{lines}{the progress lines, as the command line prints them.}
}
\seealso{\code{\link{readResult}} for the command line's result files.}
\examples{
## Two groups of genes with opposite profiles, a third of pure noise, and a
## few values missing.
set.seed(1)
profile <- rep(c(-4, 4), 3)
x <- rbind(t(replicate(20, profile + rnorm(6, sd = 0.5))),
           t(replicate(20, -profile + rnorm(6, sd = 0.5))),
           matrix(rnorm(20 * 6), 20))
x[sample(length(x), 12)] <- NA
rownames(x) <- paste0("gene", seq_len(nrow(x)))

found <- tightClusters(x, wanted = 2, startK = 3, maxK = 5,
                       stableRunNeeded = 2, resampleRounds = 10, threads = 2)
table(found$labels)
names(found$clusters[[1]])

## The profiles of the first cluster.
matplot(t(x[found$clusters[[1]], ]), type = "l", lty = 1,
        xlab = "sample", ylab = "expression")
}
\keyword{cluster}
