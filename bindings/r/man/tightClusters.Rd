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
              assay = NULL, standardize = FALSE)
}
\arguments{
  \item{x}{a numeric matrix with one row per gene and one column per sample,
    \code{NA} (or \code{NaN}) where a value is missing; its row names are the
    gene IDs. A data frame of numeric columns is taken as its matrix. A
    Bioconductor \code{SummarizedExperiment} is accepted when that package is
    installed: the assay named by \code{assay} is used.}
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
  \item{assay}{for a \code{SummarizedExperiment}, the name (or number) of
    the assay to cluster; it may be left out only when \code{x} has a single
    assay. Not used otherwise.}
  \item{standardize}{\code{TRUE} to standardise every gene first as
    \command{qorvex-convert --standardize} does (see
    \code{\link{standardizeGenes}}), so that the clusters group genes by the
    shape of their profiles rather than by their level, and are those of the
    command line run on the converter's file. Genes without a standard
    deviation are left out of the search (the converter drops them) with a
    warning; their label is 0 and \code{dropped} lists them.}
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
search is over, as an R warning with the same text, each text once. So do
the package's own warnings: a matrix with more columns than rows (it looks
transposed: the rows are the genes), genes that \code{standardize} leaves
out, and clusters whose mean pairwise correlation is below 0.2, whose genes
are grouped by their level of expression rather than by the shape of their
profiles (the test of \command{qorvex-report}'s page; standardising first
groups them by shape). Each condition has class \code{qorvexWarning}, so
\code{withCallingHandlers(..., qorvexWarning = function(w)
invokeRestart("muffleWarning"))} silences these alone. The result is the
same with or without them.

The search can be stopped with Ctrl-C (or Esc in the R GUI); it then ends
with an interrupt at the next subsample, and the next call starts afresh.
Each call owns its random generator and its threads; the clusters do not
depend on the thread count.
}
\value{
An object of class \code{qorvexClusters} (see
\code{\link{qorvexClusters}} for its \code{print} and \code{summary}
methods): a list with
  \item{labels}{an integer vector, one element per row of \code{x} and named
    by its row names: \code{i} for the genes of the \code{i}-th tight cluster,
    0 for a gene in no tight cluster.}
  \item{clusters}{a list of \code{wanted} integer vectors, one per tight
    cluster in the order they were found: the row numbers (from 1) of its
    genes in increasing order, named by the row names of \code{x}. A cluster
    that was not found is empty.}
  \item{unclustered}{the row numbers of the genes searched that are in no
    tight cluster, named likewise.}
  \item{scores}{one number per row of \code{x}, named by the row names: the
    gene's membership score in its cluster, the mean share of the
    subsampling rounds (at the k whose candidate became the cluster) in which
    it shared a k-means cluster with each other member (1 for a cluster of one
    gene); \code{NA} for a gene in no tight cluster. The command line's
    \code{--scores} file holds the same numbers.}
  \item{lines}{the progress lines, as the command line prints them.}
  \item{dropped}{the row numbers of the genes \code{standardize} left out,
    named likewise (empty without it).}
  \item{statistics}{a data frame with one row per cluster: \code{cluster},
    \code{genes}, \code{meanPairwiseR} (the mean of the Pearson correlations
    of its pairs of genes, each over the samples both have; \code{NA} when
    no pair has one), \code{pairsUsed} and \code{meanProfileRange} (the mean
    of each gene's largest minus smallest value), over the values searched,
    as \command{qorvex-report}'s page shows them.}
  \item{parameters}{the ten numbers, named as the arguments.}
  \item{seed, roundStreams, standardize}{as given.}
  \item{genes, samples}{the size of the matrix.}
}
\seealso{\code{\link{addTightClusters}} for the labels in a
\code{SummarizedExperiment}'s \code{rowData}, \code{\link{standardizeGenes}},
\code{\link{readResult}} for the command line's result files.}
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
found
summary(found)
table(found$labels)
names(found$clusters[[1]])

## The profiles of the first cluster.
matplot(t(x[found$clusters[[1]], ]), type = "l", lty = 1,
        xlab = "sample", ylab = "expression")
}
\keyword{cluster}
