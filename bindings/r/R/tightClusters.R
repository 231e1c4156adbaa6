# tightClusters(): the argument checks, the matrix from whatever the caller
# holds, and the result as a named list.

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
    warning(structure(class = c("qorvexWarning", "warning", "condition"), list(message = text, call = NULL)))
  }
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
    if (is.character(assay) && length(assay) == 1L && !is.na(assay)) {
      if (!assay %in% assays) .argumentError("assay", paste0("is \"", assay, "\", not an assay of x"))
    } else if (!(is.numeric(assay) && length(assay) == 1L && !is.na(assay) && assay == round(assay) &&
                 assay >= 1 && assay <= length(SummarizedExperiment::assays(x)))) {
      .argumentError("assay", "must name an assay of x or give its number")
    }
    x <- as.matrix(SummarizedExperiment::assay(x, assay, withDimnames = TRUE))
  } else if (!missing(assay) && !is.null(assay) && !identical(assay, 1L) && !identical(assay, 1)) {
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
  x
}

tightClusters <- function(x, wanted, startK, maxK, togetherSlack = 0.1, matchThreshold = 0.7,
                          candidateLimit = 5, stableRunNeeded = 3, resampleRounds = 100,
                          subSampFraction = 0.7, kmeansPasses = 1, threads = NULL, seed = NULL,
                          roundStreams = FALSE, progress = FALSE, assay = 1L) {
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

  found <- .Call(qorvex_search, values, integers, reals, threadCount, seed, roundStreams, progress)
  if (!is.null(found$argument)) {
    argument <- found$argument
    if (argument %in% names(.argumentNames)) argument <- .argumentNames[[argument]]
    .argumentError(argument, found$reason)
  }

  .warnings(found$warnings)

  genes <- rownames(values)
  wantedCount <- integers[[1L]]
  labels <- ifelse(found$labels >= 0L & found$labels < wantedCount, found$labels + 1L, 0L)
  labels <- as.integer(labels)
  names(labels) <- genes
  member <- function(rows) {
    rows <- as.integer(rows) + 1L
    names(rows) <- genes[rows]
    rows
  }
  list(labels = labels, clusters = lapply(found$clusters, member), unclustered = member(found$unclustered),
       lines = found$lines)
}
