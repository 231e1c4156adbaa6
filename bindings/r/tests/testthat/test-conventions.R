# The package's conventions: the worked example (the bundled data
# standardised, then 3 8 12 0.1 0.7 5 2 40 0.7 1) by a matrix and by a
# SummarizedExperiment against the command line; standardizeGenes against
# the converter bit for bit; the assay chosen by name; the labels in
# rowData; the classed result; the package's own warnings.

workedParameters <- list(wanted = 3, startK = 8, maxK = 12, stableRunNeeded = 2, resampleRounds = 40)

golubPath <- function() {
  source <- Sys.getenv("QORVEX_SOURCE_DIR")
  path <- file.path(source, "examples", "golub.txt")
  if (!nzchar(source) || !file.exists(path)) skip("QORVEX_SOURCE_DIR does not name a checkout with examples/golub.txt")
  path
}

converter <- function() {
  binary <- Sys.getenv("QORVEX_CONVERT_BINARY")
  if (!nzchar(binary) || !file.exists(binary)) skip("QORVEX_CONVERT_BINARY does not name the built qorvex-convert")
  binary
}

# The committed labels of the worked example from the command line, as
# clusters of gene IDs in the result file's order.
workedClusters <- function() {
  expected <- read.delim(test_path("fixtures", "golub_worked_labels.txt"), header = FALSE,
                         colClasses = c("character", "integer"))
  list(clusters = unname(split(expected$V1, expected$V2)[c("1", "2", "3")]),
       unclustered = expected$V1[expected$V2 == 0L])
}

inDirectory <- function(folder, f) {
  saved <- setwd(folder)
  on.exit(setwd(saved))
  f()
}

# The README's R quick start, as written there (from the top folder of the
# checkout).
quickStart <- function() {
  golub <- as.matrix(read.delim("examples/golub.txt", skip = 1, row.names = 1, quote = "", check.names = FALSE)[, -1])
  found <- tightClusters(golub, 3, 8, 12, stableRunNeeded = 2, resampleRounds = 40, standardize = TRUE)
  print(found)
  found
}

test_that("the worked example gives the command line's clusters from a matrix", {
  source <- dirname(dirname(golubPath()))
  printed <- capture.output(found <- inDirectory(source, quickStart))
  expect_identical(printed[[1L]], "qorvex tight clusters: 3 found of 3 wanted, in 3051 genes x 38 samples, each gene standardised")
  expected <- workedClusters()
  expect_s3_class(found, "qorvexClusters")
  expect_identical(lapply(found$clusters, names), expected$clusters)
  expect_identical(names(found$unclustered), expected$unclustered)
  expect_identical(found$statistics$genes, c(72L, 79L, 326L))
  # The figures of the page for the same clusters.
  expect_identical(sprintf("%.3f", found$statistics$meanPairwiseR), c("0.482", "0.382", "0.314"))
  expect_identical(sprintf("%.3f", found$statistics$meanProfileRange), c("4.070", "3.992", "4.147"))
})

test_that("the worked example gives the command line's clusters from a SummarizedExperiment's rowData", {
  skip_if_not_installed("SummarizedExperiment")
  x <- readDataFile(golubPath())
  experiment <- SummarizedExperiment::SummarizedExperiment(assays = list(counts = round(2^x), logexprs = x))
  experiment <- do.call(addTightClusters, c(list(experiment), workedParameters,
                                            list(assay = "logexprs", standardize = TRUE, name = "tight")))
  labels <- SummarizedExperiment::rowData(experiment)$tight
  expect_type(labels, "integer")
  expected <- workedClusters()
  expect_identical(lapply(1:3, function(i) rownames(x)[labels == i]), expected$clusters)
  expect_identical(rownames(x)[labels == 0L], expected$unclustered)
  expect_s3_class(S4Vectors::metadata(experiment)$tight, "qorvexClusters")
})

test_that("the worked example run now by the converter and the command line", {
  convert <- converter()
  folder <- tempfile()
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  standardized <- file.path(folder, "golub.std.txt")
  expect_identical(system2(convert, c(golubPath(), "-o", standardized, "--standardize"), stdout = FALSE,
                           stderr = FALSE), 0L)
  result <- runTool(standardized, workedParameters)
  found <- callWith(readDataFile(golubPath()), workedParameters, standardize = TRUE)
  expect_identical(lapply(found$clusters, names), result$clusters)
  expect_identical(names(found$unclustered), result$unclustered)
  expect_identical(lapply(found$clusters, names), workedClusters()$clusters)
})

# R's own reading of decimal text may be off by one unit in the last place,
# so values are compared as the converter writes them: R's values written
# with 17 digits and passed through qorvex-convert (no preparation) give the
# converter's shortest text, which must be that of its --standardize file.
convertedValueFields <- function(path) {
  lines <- readLines(path)[-(1:2)]
  vapply(strsplit(paste0(lines, "\t."), "\t", fixed = TRUE), function(f) paste(f[3:(length(f) - 1L)],
                                                                               collapse = "\t"), character(1L))
}

awkwardMatrix <- function() {
  set.seed(3)
  x <- matrix(rnorm(12 * 9, 5, 3) * 10^sample(-8:8, 12, replace = TRUE), 12)
  x <- rbind(x, rep(2.5, 9), c(rep(NA, 8), 4), rep(NA, 9), c(1e-300, 3e-300, NA, 2e-300, 5e-300, NA, 1e-300, 1e-300, 0),
             c(0.1, 0.2, 0.3, 0.1, 0.2, 0.3, 0.1, 0.2, 0.30000000000000004))
  dimnames(x) <- list(paste0("g", seq_len(nrow(x))), paste0("S", seq_len(ncol(x))))
  x
}

test_that("standardizeGenes is the converter's --standardize, bit for bit", {
  convert <- converter()
  folder <- tempfile()
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  for (name in c("golub", "awkward")) {
    if (name == "golub") {
      source <- golubPath()
      x <- readDataFile(source)
    } else {
      x <- awkwardMatrix()
      source <- file.path(folder, "awkward.txt")
      text <- ifelse(is.na(x), "", sprintf("%.17g", x))
      writeLines(c(paste(nrow(x), ncol(x), sep = "\t"), paste(c("geneID", "annotation", colnames(x)), collapse = "\t"),
                   paste(rownames(x), rownames(x), apply(text, 1L, paste, collapse = "\t"), sep = "\t")), source)
    }
    fromConverter <- file.path(folder, paste0(name, ".std.txt"))
    system2(convert, c(source, "-o", fromConverter, "--standardize"), stdout = FALSE, stderr = FALSE)
    standardized <- standardizeGenes(x)
    expect_identical(names(standardized$kept), rownames(readDataFile(fromConverter)))
    mine <- standardized$values
    written <- file.path(folder, paste0(name, ".r.txt"))
    text <- ifelse(is.na(mine), "", sprintf("%.17g", mine))
    writeLines(c(paste(nrow(mine), ncol(mine), sep = "\t"), paste(c("geneID", "annotation", colnames(mine)), collapse = "\t"),
                 paste(rownames(mine), rownames(mine), apply(text, 1L, paste, collapse = "\t"), sep = "\t")), written)
    reformatted <- file.path(folder, paste0(name, ".r.qorvex.txt"))
    system2(convert, c(written, "-o", reformatted), stdout = FALSE, stderr = FALSE)
    expect_identical(convertedValueFields(reformatted), convertedValueFields(fromConverter), label = name)
  }
  x <- awkwardMatrix()
  standardized <- standardizeGenes(x)
  expect_identical(unname(standardized$withoutSpread), c(13L, 16L))  # flat, and deviations that square to 0
  expect_identical(unname(standardized$tooFewValues), c(14L, 15L))
})

test_that("standardize leaves out the genes without a standard deviation, with a warning", {
  x <- awkwardMatrix()
  parameters <- list(wanted = 2, startK = 2, maxK = 4, stableRunNeeded = 2, resampleRounds = 10)
  expect_warning(found <- callWith(x, parameters, standardize = TRUE),
                 "^standardize: 4 of 17 genes have no standard deviation \\(2 without spread, 2 with fewer",
                 class = "qorvexWarning")
  expect_identical(unname(found$dropped), 13:16)
  expect_identical(unname(found$labels[13:16]), rep(0L, 4))
  # The search ran on the kept genes alone.
  kept <- standardizeGenes(x)
  alone <- callWith(kept$values, parameters)
  expect_identical(unname(found$labels[kept$kept]), unname(alone$labels))
  expect_identical(lapply(found$clusters, names), lapply(alone$clusters, names))
  expect_error(tightClusters(rbind(c(1, 2), c(1e308, -1e308), c(3, 1)), 1, 2, 3, standardize = TRUE),
               "^x cannot be standardised at row 2: it gives a value that is not a finite number",
               class = "qorvexArgumentError")
  expect_error(callWith(x, parameters, standardize = NA), "^standardize must be TRUE or FALSE")
})

test_that("the assay of a SummarizedExperiment is chosen by name", {
  skip_if_not_installed("SummarizedExperiment")
  x <- randomMatrix(100, 6, 12)
  one <- SummarizedExperiment::SummarizedExperiment(assays = list(values = x))
  two <- SummarizedExperiment::SummarizedExperiment(assays = list(counts = x * 0, values = x))
  expected <- callWith(x, small, threads = 2)
  expect_identical(callWith(one, small, threads = 2), expected)
  error <- tryCatch(callWith(two, small), qorvexArgumentError = function(e) e)
  expect_identical(error$argument, "assay")
  expect_identical(conditionMessage(error), paste("assay is needed: x has 2 assays (\"counts\", \"values\");",
                                                  "name the one to cluster, e.g. assay = \"values\""))
  expect_error(callWith(two, small, assay = "logcounts"),
               "^assay is \"logcounts\", not an assay of x \\(its assays: \"counts\", \"values\"\\)")
  expect_identical(callWith(two, small, threads = 2, assay = "values"), expected)

  annotated <- do.call(addTightClusters, c(list(two), small, list(assay = "values", threads = 2)))
  expect_identical(SummarizedExperiment::rowData(annotated)$qorvex, unname(expected$labels))
  expect_identical(S4Vectors::metadata(annotated)$qorvex, expected)
  expect_identical(SummarizedExperiment::assay(annotated, "values"), x)
  expect_error(addTightClusters(x, 2, 3, 5), "^x must be a SummarizedExperiment", class = "qorvexArgumentError")
  expect_error(addTightClusters(one, 2, 3, 5, name = NA), "^name must be a single", class = "qorvexArgumentError")
})

test_that("the result prints its clusters and summarises them as the report page does", {
  x <- randomMatrix(150, 6, 9)
  found <- callWith(x, small, threads = 2, seed = 4)
  expect_s3_class(found, "qorvexClusters")
  printed <- capture.output(returned <- print(found))
  expect_identical(returned, found)
  sizes <- lengths(found$clusters)
  expect_identical(printed, c(
    sprintf("qorvex tight clusters: %d found of 3 wanted, in 150 genes x 6 samples", sum(sizes > 0L)),
    "  parameters: 3 3 7 0.1 0.7 5 2 20 0.7 2, seed 4",
    sprintf("  cluster %d: %d genes", 1:3, sizes),
    sprintf("  in no tight cluster: %d genes", length(found$unclustered))))
  statistics <- summary(found)$statistics
  expect_identical(names(statistics), c("cluster", "genes", "meanPairwiseR", "pairsUsed", "meanProfileRange",
                                        "groupedByLevel"))
  expect_identical(statistics$genes, sizes)
  # The mean of the pairwise correlations over the samples both genes have.
  for (i in seq_along(found$clusters)) {
    r <- suppressWarnings(cor(t(x[found$clusters[[i]], ]), use = "pairwise.complete.obs"))
    expect_equal(statistics$meanPairwiseR[[i]], mean(r[upper.tri(r)], na.rm = TRUE), tolerance = 1e-12)
  }
  expect_output(print(summary(found)), "cluster genes mean pairwise r mean profile range")
})

levelGrouped <- function(genes = 240, samples = 8, seed = 5) {
  # Three groups of opposite profiles, each gene at a level of its own far
  # larger than its profile: raw values group by level, standardised ones by
  # shape.
  set.seed(seed)
  shapes <- rbind(rep(c(1, -1), samples / 2), rep(c(-1, 1), samples / 2), rep(c(1, 1, -1, -1), samples / 4))
  group <- (seq_len(genes) - 1L) %% 3L + 1L
  levels <- sample(c(0, 40, 80, 120), genes, replace = TRUE)
  x <- levels + shapes[group, ] + matrix(rnorm(genes * samples, sd = 0.6), genes)
  dimnames(x) <- list(paste0("g", seq_len(genes)), paste0("S", seq_len(samples)))
  x
}

test_that("the package warns of a matrix that looks transposed and of clusters grouped by level", {
  level <- levelGrouped()
  parameters <- list(wanted = 2, startK = 4, maxK = 7, stableRunNeeded = 2, resampleRounds = 15)
  expect_warning(found <- do.call(tightClusters, c(list(level), parameters, threads = 2)),
                 paste("^the cluster labelled \\d \\(\\d+ genes: mean pairwise r -?0\\.\\d{3}, mean profile range",
                       "\\d+\\.\\d{3}\\).* a mean pairwise correlation below 0.2: (its|their) genes are grouped by",
                       "their level of expression rather than by the shape of their profiles; to group genes by",
                       "shape, standardise each gene first \\(standardize = TRUE\\)$"), class = "qorvexWarning")
  expect_true(any(summary(found)$statistics$groupedByLevel))
  expect_silent(standardised <- do.call(tightClusters, c(list(level), parameters, threads = 2, standardize = TRUE)))
  expect_false(any(summary(standardised)$statistics$groupedByLevel))

  wide <- randomMatrix(6, 10, 5)
  caught <- character()
  withCallingHandlers(callWith(wide, modifyList(small, list(wanted = 1, startK = 2, maxK = 3)), threads = 2),
                      qorvexWarning = function(w) {
                        caught <<- c(caught, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  expect_identical(caught[[1L]], paste("x has 6 rows and 10 columns: the rows are clustered as the genes and the",
                                       "columns are the samples, so it looks transposed (pass t(x) if the genes are",
                                       "its columns)"))
})
