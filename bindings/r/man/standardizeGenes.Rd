\name{standardizeGenes}
\alias{standardizeGenes}
\title{Standardise each gene as the converter does}
\description{
Standardises every gene (row) of an expression matrix as
\command{qorvex-convert --standardize} does: each present value \eqn{v}
becomes \eqn{(v - m) / s}, with \eqn{m} the mean and \eqn{s} the sample
standard deviation (divisor \eqn{n - 1}) of the gene's present values, summed
in sample order. The values are, bit for bit, those of the data file the
converter writes, so that \code{tightClusters(x, ..., standardize = TRUE)}
gives the clusters of the command line run on that file.
}
\usage{
standardizeGenes(x, assay = NULL)
}
\arguments{
  \item{x}{what \code{\link{tightClusters}} takes: a numeric matrix (genes as
    rows, \code{NA} where a value is missing), a data frame of numeric
    columns, or a \code{SummarizedExperiment}.}
  \item{assay}{for a \code{SummarizedExperiment}, the name (or number) of
    the assay; it may be left out only when there is a single assay.}
}
\value{
A list with
  \item{values}{the standardised matrix of the genes kept, in row order, with
    the row and column names of \code{x}; \code{NA} where a value is
    missing.}
  \item{kept}{the row numbers (from 1) of the genes kept, named by the row
    names of \code{x}.}
  \item{withoutSpread, tooFewValues}{the row numbers of the genes dropped,
    named likewise: without spread (a variance of 0: every present value
    equal, or deviations too small for their squares to be told from 0), or
    with fewer than 2 present values. Neither has a standard deviation; the
    converter drops both.}
A gene whose standardised values would not be finite numbers (values near
the largest double) stops with an error of class
\code{qorvexArgumentError}.
}
\seealso{\code{\link{tightClusters}}.}
\examples{
x <- rbind(a = c(1, 2, 3, 4), b = c(5, 5, 5, 5), c = c(2, NA, 4, 9),
           d = c(NA, 7, NA, NA))
standardized <- standardizeGenes(x)
standardized$values
standardized$withoutSpread
standardized$tooFewValues
## Each kept gene has mean 0 and standard deviation 1.
apply(standardized$values, 1, function(v) c(mean(v, na.rm = TRUE), sd(v, na.rm = TRUE)))
}
\keyword{manip}
