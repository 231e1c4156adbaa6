# The classed result of tightClusters(): the statistics of each cluster (as
# qorvex-report's page shows them), the warning for clusters grouped by
# level, print and summary methods, and addTightClusters(), which puts the
# labels into a SummarizedExperiment's rowData.

# A cluster whose mean pairwise correlation is below this groups its genes
# by their level of expression more than by the shape of their profiles:
# the test, and the threshold, of qorvex-report's page.
.shapeCorrelation <- 0.2

# The mean of the defined Pearson correlations of every pair of rows, each
# pair over the samples both have (undefined with fewer than 2, or when a
# gene is flat on them), and how many pairs it is over.
.meanPairwiseCorrelation <- function(rows) {
  n <- nrow(rows)
  total <- 0
  used <- 0
  if (n >= 2L) {
    columns <- t(rows)
    # Rows at a time against the rest, so that each table stays near 2
    # million cells.
    block <- max(16L, min(256L, 2000000L %/% n))
    for (start in seq(1L, n, by = block)) {
      end <- min(n, start + block - 1L)
      r <- suppressWarnings(stats::cor(columns[, start:end, drop = FALSE], columns[, start:n, drop = FALSE],
                                       use = "pairwise.complete.obs"))
      # Each pair once: row start + i - 1 with the rows after it.
      r <- r[col(r) > row(r)]
      r <- r[!is.na(r)]
      total <- total + sum(r)
      used <- used + length(r)
    }
  }
  list(mean = if (used > 0) total / used else NA_real_, used = used)
}

# The mean over the genes with a present value of its largest minus its
# smallest present value.
.meanProfileRange <- function(rows) {
  present <- rowSums(!is.na(rows)) > 0L
  if (!any(present)) return(NA_real_)
  rows <- rows[present, , drop = FALSE]
  mean(apply(rows, 1L, max, na.rm = TRUE) - apply(rows, 1L, min, na.rm = TRUE))
}

# One row per cluster: its number, size, mean pairwise r, the pairs that have
# one, and the mean profile range. `clusters` are rows of `values`.
.clusterStatistics <- function(values, clusters) {
  rows <- lapply(seq_along(clusters), function(i) {
    members <- values[clusters[[i]], , drop = FALSE]
    r <- .meanPairwiseCorrelation(members)
    data.frame(cluster = i, genes = nrow(members), meanPairwiseR = r$mean, pairsUsed = r$used,
               meanProfileRange = .meanProfileRange(members))
  })
  if (length(rows) == 0L) {
    return(data.frame(cluster = integer(0L), genes = integer(0L), meanPairwiseR = numeric(0L),
                      pairsUsed = numeric(0L), meanProfileRange = numeric(0L)))
  }
  do.call(rbind, rows)
}

.groupedByLevel <- function(statistics) {
  statistics$genes > 1L & statistics$pairsUsed > 0 & !is.na(statistics$meanPairwiseR) &
    statistics$meanPairwiseR < .shapeCorrelation
}

.warnIfGroupedByLevel <- function(statistics) {
  level <- statistics[.groupedByLevel(statistics), , drop = FALSE]
  if (nrow(level) == 0L) return(invisible())
  parts <- sprintf("the cluster labelled %d (%d genes: mean pairwise r %.3f, mean profile range %.3f)",
                   level$cluster, level$genes, level$meanPairwiseR, level$meanProfileRange)
  one <- nrow(level) == 1L
  .warn(paste0(paste(parts, collapse = "; "), if (one) " has" else " have",
               " a mean pairwise correlation below ", .shapeCorrelation, ": ", if (one) "its" else "their",
               " genes are grouped by their level of expression rather than by the shape of their profiles; ",
               "to group genes by shape, standardise each gene first (standardize = TRUE)"))
}

.plural <- function(n, one, many) paste(n, if (n == 1L) one else many)

print.qorvexClusters <- function(x, ...) {
  sizes <- lengths(x$clusters)
  cat(sprintf("qorvex tight clusters: %d found of %d wanted, in %s x %s%s\n", sum(sizes > 0L), length(sizes),
              .plural(x$genes, "gene", "genes"), .plural(x$samples, "sample", "samples"),
              if (isTRUE(x$standardize)) ", each gene standardised" else ""))
  cat("  parameters: ", paste(vapply(x$parameters, format, character(1L)), collapse = " "),
      if (!is.null(x$seed)) paste0(", seed ", format(x$seed)), if (isTRUE(x$roundStreams)) ", round streams",
      "\n", sep = "")
  for (i in seq_along(sizes)) cat(sprintf("  cluster %d: %s\n", i, .plural(sizes[[i]], "gene", "genes")))
  cat(sprintf("  in no tight cluster: %s\n", .plural(length(x$unclustered) + length(x$dropped), "gene", "genes")))
  if (length(x$dropped) > 0L) {
    cat(sprintf("  (of them %d left out by standardize: no standard deviation)\n", length(x$dropped)))
  }
  invisible(x)
}

summary.qorvexClusters <- function(object, ...) {
  statistics <- object$statistics
  statistics$groupedByLevel <- .groupedByLevel(statistics)
  structure(list(statistics = statistics, genes = object$genes, samples = object$samples,
                 unclustered = length(object$unclustered) + length(object$dropped),
                 standardize = isTRUE(object$standardize)),
            class = "summary.qorvexClusters")
}

print.summary.qorvexClusters <- function(x, ...) {
  s <- x$statistics
  cat(sprintf("Tight clusters in %s x %s%s; %s in none\n", .plural(x$genes, "gene", "genes"),
              .plural(x$samples, "sample", "samples"), if (x$standardize) " (standardised)" else "",
              .plural(x$unclustered, "gene", "genes")))
  shown <- data.frame(cluster = s$cluster, genes = s$genes,
                      "mean pairwise r" = ifelse(is.na(s$meanPairwiseR), "n/a",
                                                 paste0(sprintf("%.3f", s$meanPairwiseR),
                                                        ifelse(s$groupedByLevel, " *", ""))),
                      "mean profile range" = ifelse(is.na(s$meanProfileRange), "n/a",
                                                    sprintf("%.3f", s$meanProfileRange)),
                      check.names = FALSE)
  print(shown, row.names = FALSE, right = TRUE)
  if (any(s$groupedByLevel)) {
    cat(sprintf(paste0("* a mean pairwise r below %s: grouped by level of expression rather than by the shape ",
                       "of the profiles; standardize = TRUE groups genes by shape\n"), .shapeCorrelation))
  }
  invisible(x)
}

addTightClusters <- function(x, wanted, startK, maxK, ..., assay = NULL, name = "qorvex") {
  if (!.isSummarizedExperiment(x)) {
    .argumentError("x", "must be a SummarizedExperiment (tightClusters() takes a matrix)")
  }
  if (!is.character(name) || length(name) != 1L || is.na(name) || !nzchar(name)) {
    .argumentError("name", "must be a single non-empty string")
  }
  found <- tightClusters(x, wanted, startK, maxK, ..., assay = assay)
  rows <- SummarizedExperiment::rowData(x)
  rows[[name]] <- unname(found$labels)
  x <- SummarizedExperiment::`rowData<-`(x, value = rows)
  extra <- S4Vectors::metadata(x)
  extra[[name]] <- found
  S4Vectors::`metadata<-`(x, value = extra)
}
