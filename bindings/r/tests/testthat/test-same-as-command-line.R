# The clusters of tightClusters() against the command line's result file,
# member for member: from committed fixtures made by the command line, and
# live when QORVEX_BINARY names the built program.

test_that("a random matrix with missing values gives the committed result file's clusters", {
  x <- readDataFile(test_path("fixtures", "random.txt"))
  expect_true(anyNA(x))
  result <- readResult(test_path("fixtures", "random_result.txt"))
  found <- callWith(x, small, threads = 2)
  expectSameAsFile(found, result, x)
  expect_true(all(lengths(found$clusters) > 0L))
})

golubFile <- function() {
  source <- Sys.getenv("QORVEX_SOURCE_DIR")
  path <- file.path(source, "examples", "golub.txt")
  if (!nzchar(source) || !file.exists(path)) skip("QORVEX_SOURCE_DIR does not name a checkout with examples/golub.txt")
  path
}
golubParameters <- list(wanted = 2, startK = 5, maxK = 8, resampleRounds = 12)

test_that("the bundled data gives the committed labels of the command line", {
  x <- readDataFile(golubFile())
  expected <- read.delim(test_path("fixtures", "golub_labels.txt"), header = FALSE, colClasses = c("character",
                                                                                                   "integer"))
  found <- callWith(x, golubParameters, threads = 2)
  # The fixture lists the genes group by group, in the result file's order.
  expect_identical(lapply(found$clusters, names), unname(split(expected$V1, expected$V2)[c("1", "2")]))
  expect_identical(unname(found$labels[expected$V1]), expected$V2)
})

cases <- list(
  list(name = "golub", shape = NULL, parameters = golubParameters),
  list(name = "random, missing values", shape = c(200, 8, 1), parameters = small),
  list(name = "random, wide", shape = c(90, 30, 2),
       parameters = modifyList(small, list(wanted = 2, togetherSlack = 0.2, matchThreshold = 0.6))),
  list(name = "random, none wanted", shape = c(40, 5, 3), parameters = modifyList(small, list(wanted = 0))),
  list(name = "golub, round streams, seed 11", shape = NULL, parameters = golubParameters,
       options = c("--round-streams", "--seed", "11"), engine = list(seed = 11, roundStreams = TRUE)),
  list(name = "random, seed alone", shape = c(200, 8, 4), parameters = small,
       options = c("--seed", "2147483647"), engine = list(seed = 2147483647))
)
for (case in cases) {
  test_that(paste("same clusters as the command line run now:", case$name), {
    folder <- tempfile()
    dir.create(folder)
    on.exit(unlink(folder, recursive = TRUE))
    dataFile <- file.path(folder, "data.txt")
    if (is.null(case$shape)) {
      file.copy(golubFile(), dataFile)
      x <- readDataFile(dataFile)
    } else {
      x <- randomMatrix(case$shape[[1]], case$shape[[2]], case$shape[[3]])
      writeDataFile(x, dataFile)
    }
    options <- if (is.null(case$options)) character() else case$options
    result <- runTool(dataFile, case$parameters, options)
    found <- do.call(callWith, c(list(x, case$parameters, threads = 2), case$engine))
    expectSameAsFile(found, result, x)
    expect_length(found$clusters, case$parameters$wanted)
    if (case$parameters$wanted > 0) expect_true(any(lengths(found$clusters) > 0L))
  })
}

test_that("the membership scores are the command line's --scores, NA in no tight cluster", {
  folder <- tempfile()
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE))
  x <- randomMatrix(200, 6, 29)
  dataFile <- file.path(folder, "data.txt")
  writeDataFile(x, dataFile)
  scoresFile <- file.path(folder, "scores.tsv")
  runTool(dataFile, small, options = c("--scores", scoresFile))
  written <- read.delim(scoresFile, header = FALSE, colClasses = c("character", "integer", "character"),
                        col.names = c("gene", "cluster", "score"))
  found <- callWith(x, small, threads = 2)
  clustered <- names(found$labels)[found$labels > 0L]
  expect_true(length(clustered) > 0L)
  expect_setequal(written$gene, clustered)
  expect_identical(unname(found$labels[written$gene]), written$cluster)
  expect_identical(sprintf("%f", unname(found$scores[written$gene])), written$score)
  expect_true(all(is.na(found$scores[found$labels == 0L])))
})
