# Times the R package on the bundled leukemia data: from the data file to a
# matrix, the run of the README's worked example (3 tight clusters, k from
# 10 to 15, 100 subsamples per k), and prints how many values of k the
# search went through.
#
#   Rscript bench/r_golub.R [threads...]      (the package installed; run from the top folder)
library(qorvex)
threads <- as.integer(commandArgs(trailingOnly = TRUE))
threadCounts <- if (length(threads)) as.list(threads) else list(NULL, 1L)

read <- system.time({
  golub <- read.delim("examples/golub.txt", skip = 1, row.names = 1, check.names = FALSE, quote = "",
                      comment.char = "")
  golub <- as.matrix(golub[, -1])
})[["elapsed"]]
cat(sprintf("read %d genes x %d samples in %.2f s\n", nrow(golub), ncol(golub), read))
for (t in threadCounts) {
  seconds <- system.time(found <- tightClusters(golub, wanted = 3, startK = 10, maxK = 15,
                                                threads = t))[["elapsed"]]
  kValues <- sum(startsWith(found$lines, "nclusters:"))
  cat(sprintf("threads=%s: %.2f s for %d values of k (%.3f s per k), clusters of %s genes\n",
              if (is.null(t)) "NULL" else t, seconds, kValues, seconds / kValues,
              paste(lengths(found$clusters), collapse = ", ")))
}
