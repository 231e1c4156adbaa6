# Shared by the tests: random matrices with planted groups and missing
# values, data files, and the command line run on them.

# The ten numbers in the command line's order, with its defaults where the
# R function has them.
toolOrder <- c("wanted", "startK", "maxK", "togetherSlack", "matchThreshold", "candidateLimit",
               "stableRunNeeded", "resampleRounds", "subSampFraction", "kmeansPasses")
toolDefaults <- list(togetherSlack = 0.1, matchThreshold = 0.7, candidateLimit = 5, stableRunNeeded = 3,
                     resampleRounds = 100, subSampFraction = 0.7, kmeansPasses = 1)
small <- list(wanted = 3, startK = 3, maxK = 7, candidateLimit = 5, stableRunNeeded = 2, resampleRounds = 20,
              subSampFraction = 0.7, kmeansPasses = 2)

# Four groups of genes (three with profiles, one flat), values written with
# three decimals so that the matrix equals what a data file holds, and
# about one value in ten missing.
randomMatrix <- function(genes, samples, seed) {
  set.seed(seed)
  group <- sample(0:3, genes, replace = TRUE)
  x <- t(vapply(group, function(g) {
    base <- if (g == 3) rep(0, samples) else ifelse((seq_len(samples) - 1 + g) %% 3 == 0, 8, -8) * (g + 1)
    round(base + runif(samples, -2, 2), 3)
  }, numeric(samples)))
  x[runif(length(x)) < 0.1] <- NA
  dimnames(x) <- list(paste0("g", seq_len(genes)), paste0("S", seq_len(samples)))
  x
}

writeDataFile <- function(x, path) {
  text <- ifelse(is.na(x), "", sprintf("%.3f", x))
  rows <- vapply(seq_len(nrow(x)), function(g) {
    paste(c(rownames(x)[g], paste("gene", g), text[g, ]), collapse = "\t")
  }, character(1L))
  writeLines(c(paste(nrow(x), ncol(x), sep = "\t"), paste(c("geneID", "annotation", colnames(x)), collapse = "\t"),
               rows), path)
}

# A data file's matrix, NA where a field is empty.
readDataFile <- function(path) {
  lines <- readLines(path)
  title <- strsplit(lines[[2L]], "\t", fixed = TRUE)[[1L]]
  fields <- strsplit(paste0(lines[-(1:2)], "\t."), "\t", fixed = TRUE)
  samples <- length(title) - 2L
  x <- t(vapply(fields, function(f) suppressWarnings(as.double(f[2L + seq_len(samples)])), numeric(samples)))
  dimnames(x) <- list(vapply(fields, `[[`, character(1L), 1L), title[-(1:2)])
  x
}

toolArguments <- function(parameters) {
  vapply(toolOrder, function(name) {
    value <- if (is.null(parameters[[name]])) toolDefaults[[name]] else parameters[[name]]
    format(value)
  }, character(1L))
}

# The command line's result file for a data file, or a skip when no binary
# was given.
runTool <- function(dataFile, parameters, options = character()) {
  runToolWithErrors(dataFile, parameters, options)$result
}

# The same, with the lines of the command line's standard error.
runToolWithErrors <- function(dataFile, parameters, options = character()) {
  binary <- Sys.getenv("QORVEX_BINARY")
  if (!nzchar(binary) || !file.exists(binary)) skip("QORVEX_BINARY does not name the built qorvex program")
  arguments <- toolArguments(parameters)
  folder <- dirname(dataFile)
  errors <- tempfile()
  on.exit(unlink(errors))
  status <- system2(binary, c("--threads", "2", options, paste0(folder, "/"), basename(dataFile), arguments),
                    stdout = FALSE, stderr = errors, stdin = nullfile())
  expect_equal(status, 0L)
  list(result = readResult(file.path(folder, paste0("qorvex_", paste(arguments, collapse = "_"), ".txt"))),
       errors = readLines(errors))
}

# The package's own warning about clusters grouped by level, which the
# command line does not give.
isLevelWarning <- function(w) startsWith(conditionMessage(w), "the cluster labelled ")

# tightClusters() with the parameters of a list. The warning about clusters
# grouped by level is muffled: the tests against the command line run on
# raw values, whose noise genes group by level; test-conventions.R calls
# tightClusters() itself for that warning.
callWith <- function(x, parameters, ...) {
  withCallingHandlers(do.call(tightClusters, c(list(x), parameters, list(...))),
                      qorvexWarning = function(w) if (isLevelWarning(w)) invokeRestart("muffleWarning"))
}

# The clusters, member for member and in order, the genes in none, and the
# labels and values gene by gene, against the result file.
expectSameAsFile <- function(found, result, x) {
  expect_identical(lapply(found$clusters, names), result$clusters)
  expect_identical(names(found$unclustered), result$unclustered)
  expect_identical(found$labels[result$geneIDs], result$labels)
  expect_identical(unname(x[result$geneIDs, , drop = FALSE]), unname(result$values))
}
