\name{readResult}
\alias{readResult}
\title{Read a result file of the command line}
\description{
Reads a result file written by the \command{qorvex} command line: its count
line, its title line, and the genes group by group, each group ended by three
\code{NONE} lines; the last group holds the genes in no tight cluster.
}
\usage{
readResult(path)
}
\arguments{
  \item{path}{the file's name.}
}
\value{
A list with
  \item{sampleNames}{the sample names of the title line.}
  \item{geneIDs, annotations}{every gene of the file, in the file's order
    (grouped).}
  \item{values}{the genes' values as a matrix in the same order, \code{NA}
    where the data file had none; row names are the gene IDs.}
  \item{labels}{an integer vector named by gene ID, in the file's order:
    \code{i} for the genes of the \code{i}-th group, 0 for the last group.}
  \item{clusters}{a list with the gene IDs of each group but the last.}
  \item{unclustered}{the gene IDs of the last group.}
A file that is not a result file stops with an error naming the file and,
where it applies, the line.
}
\seealso{\code{\link{tightClusters}}.}
\examples{
## A small result file: two samples, one tight cluster of two genes, one
## gene in none.
path <- tempfile(fileext = ".txt")
writeLines(c("3\t2", "geneID\tannotation\tS1\tS2",
             "g1\tfirst\t1.5\t2", "g3\tthird\t1.25\t", "NONE", "NONE", "NONE",
             "g2\tsecond\t-3\t0", "NONE", "NONE", "NONE"), path)
result <- readResult(path)
result$clusters
result$labels
}
\keyword{file}
