# tightClusters(): the argument checks, the matrix from whatever the caller
# holds, and the result as a named list.

# The ten numbers in the command line's order.
.toolOrder <- c("wanted", "startK", "maxK", "togetherSlack", "matchThreshold", "candidateLimit",
                "stableRunNeeded", "resampleRounds", "subSampFraction", "kmeansPasses")

# The R name of each field the library may refuse.
.argumentNames <- c(wantedClusters = "wanted", values = "x", present = "x", geneCount = "x",
                    sampleCount = "x", geneIDs = "x", sampleNames = "x")

.argumentError <- function(argument, reason) {
  message <- paste(argument, reason)
  stop(structure(class = c("qorvexArgumentError", "error", "condition"),
                 list(message = message, call = NULL, argument = argument)))
}

# The engine's warnings, each text once (as the command line shows them,
# after "qorvex: warning: "), as conditions of class "qorvexWarning".
.warnings <- function(texts) {
  for (text in unique(sub("^warning: ", "", texts))) {
    .warn(text)
  }
}

# A warning of the package's own, of the same class.
.warn <- function(text) {
  warning(structure(class = c("qorvexWarning", "warning", "condition"), list(message = text, call = NULL)))
}

.isSummarizedExperiment <- function(x) {
  isS4(x) && methods::is(x, "SummarizedExperiment")
}

# A single finite number, or an error naming the argument.
.number <- function(value, name) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || !is.finite(value)) {
    .argumentError(name, "must be a single finite number")
  }
  as.double(value)
}

.wholeNumber <- function(value, name) {
  value <- .number(value, name)
  if (value != round(value)) .argumentError(name, paste0("is ", format(value, digits = 15), ", not a whole number"))
  # Far outside the engine's range: refused here, before any conversion.
  if (abs(value) > 2^62) .argumentError(name, paste0("is ", format(value), ", outside the 32-bit integer range"))
  value
}

.flag <- function(value, name) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) .argumentError(name, "must be TRUE or FALSE")
  value
}

# The expression values as a double matrix, genes as rows.
.expressionMatrix <- function(x, assay) {
  if (.isSummarizedExperiment(x)) {
    if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
      .argumentError("x", "is a SummarizedExperiment, but that package is not installed")
    }
    assays <- SummarizedExperiment::assayNames(x)
    count <- length(SummarizedExperiment::assays(x))
    if (is.null(assay)) {
      # The assay is chosen by name: only one alone goes without saying.
      if (count == 0L) .argumentError("x", "is a SummarizedExperiment without an assay")
      if (count > 1L) {
        shown <- if (length(assays) == count) paste0("\"", assays, "\"", collapse = ", ") else paste(count, "unnamed")
        .argumentError("assay", paste0("is needed: x has ", count, " assays (", shown,
                                       "); name the one to cluster, e.g. assay = \"", assays[[count]], "\""))
      }
      assay <- 1L
    } else if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
      if (!assay %in% assays) {
        .argumentError("assay", paste0("is \"", assay, "\", not an assay of x (its assays: ",
                                       paste0("\"", assays, "\"", collapse = ", "), ")"))
      }
    } else if (!(is.numeric(assay) && length(assay) == 1L && !is.na(assay) && assay == round(assay) &&
                 assay >= 1 && assay <= count)) {
      .argumentError("assay", "must name an assay of x or give its number")
    }
    x <- as.matrix(SummarizedExperiment::assay(x, assay, withDimnames = TRUE))
  } else if (!is.null(assay)) {
    .argumentError("assay", "is only for a SummarizedExperiment")
  }
  if (is.data.frame(x)) {
    numeric <- vapply(x, is.numeric, logical(1L))
    if (!all(numeric)) {
      .argumentError("x", paste0("has columns that are not numeric: ",
                                 paste(names(x)[!numeric], collapse = ", ")))
    }
    x <- as.matrix(x)
  }
  if (!is.matrix(x) || !(is.numeric(x) || (is.logical(x) && all(is.na(x))))) {
    .argumentError("x", "must be a numeric matrix (genes as rows, samples as columns)")
  }
  storage.mode(x) <- "double"
  infinite <- which(is.infinite(x), arr.ind = TRUE)
  if (nrow(infinite) > 0L) {
    .argumentError("x", sprintf("holds an infinite value at row %d, column %d", infinite[1L, 1L], infinite[1L, 2L]))
  }
  if (ncol(x) > nrow(x)) {
    .warn(sprintf(paste("x has %d rows and %d columns: the rows are clustered as the genes and the columns are",
                        "the samples, so it looks transposed (pass t(x) if the genes are its columns)"),
                  nrow(x), ncol(x)))
  }
  x
}

# The converter's standardising step on a double matrix: the library's
# result with the row numbers named, or an error naming the argument.
.standardize <- function(values) {
  found <- .Call(qorvex_standardize, values)
  if (!is.null(found$argument)) {
    # The library counts genes from 0; R's rows count from 1.
    at <- regmatches(found$reason, regexec("at gene ([0-9]+) \\(counting from 0\\)", found$reason))[[1L]]
    reason <- found$reason
    if (length(at) == 2L) {
      reason <- sub(at[[1L]], paste("at row", as.integer(at[[2L]]) + 1L), reason, fixed = TRUE)
    }
    .argumentError("x", reason)
  }
  genes <- rownames(values)
  named <- function(rows) {
    names(rows) <- genes[rows]
    rows
  }
  kept <- found$values
  dimnames(kept) <- list(genes[found$kept], colnames(values))
  list(values = kept, kept = named(found$kept), withoutSpread = named(found$withoutSpread),
       tooFewValues = named(found$tooFewValues))
}

standardizeGenes <- function(x, assay = NULL) {
  .standardize(.expressionMatrix(x, assay))
}

tightClusters <- function(x, wanted, startK, maxK, togetherSlack = 0.1, matchThreshold = 0.7,
                          candidateLimit = 5, stableRunNeeded = 3, resampleRounds = 100,
                          subSampFraction = 0.7, kmeansPasses = 1, threads = NULL, seed = NULL,
                          roundStreams = FALSE, progress = FALSE, assay = NULL, standardize = FALSE) {
  if (missing(wanted)) .argumentError("wanted", "is required (it has no default)")
  if (missing(startK)) .argumentError("startK", "is required (it has no default)")
  if (missing(maxK)) .argumentError("maxK", "is required (it has no default)")
  values <- .expressionMatrix(x, assay)
  integers <- c(.wholeNumber(wanted, "wanted"), .wholeNumber(startK, "startK"), .wholeNumber(maxK, "maxK"),
                .wholeNumber(candidateLimit, "candidateLimit"), .wholeNumber(stableRunNeeded, "stableRunNeeded"),
                .wholeNumber(resampleRounds, "resampleRounds"), .wholeNumber(kmeansPasses, "kmeansPasses"))
  reals <- c(.number(togetherSlack, "togetherSlack"), .number(matchThreshold, "matchThreshold"),
             .number(subSampFraction, "subSampFraction"))
  if (is.null(threads)) {
    threadCount <- 0
  } else {
    threadCount <- .wholeNumber(threads, "threads")
    if (threadCount < 1 || threadCount > 65536) {
      .argumentError("threads", paste0("is ", threadCount, "; give NULL (every core) or a number from 1 to 65536"))
    }
  }
  if (!is.null(seed)) seed <- .wholeNumber(seed, "seed")
  roundStreams <- .flag(roundStreams, "roundStreams")
  progress <- .flag(progress, "progress")
  standardize <- .flag(standardize, "standardize")

  genes <- rownames(values)
  # The rows searched, as rows of x: all, or those standardizeGenes keeps.
  searched <- values
  kept <- seq_len(nrow(values))
  dropped <- stats::setNames(integer(0L), if (is.null(genes)) NULL else character(0L))
  if (standardize) {
    standardized <- .standardize(values)
    searched <- standardized$values
    kept <- unname(standardized$kept)
    dropped <- sort(c(standardized$withoutSpread, standardized$tooFewValues))
    if (length(dropped) > 0L) {
      .warn(sprintf(paste("standardize: %d of %d genes have no standard deviation (%d without spread, %d with",
                          "fewer than 2 present values) and are left out of the search, as qorvex-convert",
                          "--standardize drops them; they are in no tight cluster"),
                    length(dropped), nrow(values), length(standardized$withoutSpread),
                    length(standardized$tooFewValues)))
    }
  }

  found <- .Call(qorvex_search, searched, integers, reals, threadCount, seed, roundStreams, progress)
  if (!is.null(found$argument)) {
    argument <- found$argument
    if (argument %in% names(.argumentNames)) argument <- .argumentNames[[argument]]
    .argumentError(argument, found$reason)
  }

  .warnings(found$warnings)

  wantedCount <- integers[[1L]]
  labels <- integer(nrow(values))
  labels[kept] <- as.integer(ifelse(found$labels >= 0L & found$labels < wantedCount, found$labels + 1L, 0L))
  names(labels) <- genes
  # Each gene's membership score in its cluster; NA in no tight cluster.
  scores <- rep(NA_real_, nrow(values))
  scores[kept] <- found$scores
  names(scores) <- genes
  # Rows of the matrix searched (from 0) as rows of x (from 1), named.
  member <- function(rows) {
    rows <- kept[as.integer(rows) + 1L]
    names(rows) <- genes[rows]
    rows
  }
  clusters <- lapply(found$clusters, member)
  # Over the values searched, as the page shows them for the file searched.
  statistics <- .clusterStatistics(searched, lapply(found$clusters, function(rows) as.integer(rows) + 1L))
  .warnIfGroupedByLevel(statistics)
  structure(list(labels = labels, clusters = clusters, unclustered = member(found$unclustered),
                 scores = scores, lines = found$lines, dropped = dropped, statistics = statistics,
                 parameters = stats::setNames(as.list(c(integers[1:3], reals[1:2], integers[4:6], reals[[3L]],
                                                        integers[[7L]])), .toolOrder),
                 seed = seed, roundStreams = roundStreams, standardize = standardize,
                 genes = nrow(values), samples = ncol(values)),
            class = "qorvexClusters")
}
