\name{qorvexClusters}
\alias{qorvexClusters}
\alias{print.qorvexClusters}
\alias{summary.qorvexClusters}
\alias{print.summary.qorvexClusters}
\title{The result of tightClusters}
\description{
\code{\link{tightClusters}} returns an object of class \code{qorvexClusters}:
a list holding the labels, the clusters, the genes in none and each
cluster's statistics (see the value section of \code{\link{tightClusters}}).
\code{print} shows the parameters and the size of each cluster;
\code{summary} gives each cluster's mean pairwise correlation and mean
profile range, as \command{qorvex-report}'s page shows them, and marks the
clusters grouped by level of expression rather than by shape (a mean
pairwise correlation below 0.2).
}
\usage{
\method{print}{qorvexClusters}(x, ...)
\method{summary}{qorvexClusters}(object, ...)
\method{print}{summary.qorvexClusters}(x, ...)
}
\arguments{
  \item{x, object}{a \code{qorvexClusters} result, or its summary.}
  \item{...}{not used.}
}
\value{
\code{print} returns its argument, invisibly. \code{summary} returns an
object of class \code{summary.qorvexClusters}: a list whose
\code{statistics} is the result's data frame of cluster statistics with a
logical column \code{groupedByLevel}, and \code{genes}, \code{samples} and
\code{unclustered} the counts of genes, samples and genes in no tight
cluster.
}
\seealso{\code{\link{tightClusters}}.}
\examples{
set.seed(2)
profile <- rep(c(-3, 3), 4)
x <- rbind(t(replicate(25, profile + rnorm(8, sd = 0.5))),
           matrix(rnorm(25 * 8), 25))
found <- tightClusters(x, wanted = 1, startK = 3, maxK = 5,
                       stableRunNeeded = 2, resampleRounds = 10, threads = 2)
print(found)
summary(found)$statistics
}
\keyword{cluster}
