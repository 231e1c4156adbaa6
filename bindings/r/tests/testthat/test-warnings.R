# The engine's warnings: each text the command line shows on standard error
# after "qorvex: warning: ", once, as a condition of class "qorvexWarning";
# the clusters are those of the result file all the same.

# Runs expr, muffling and keeping every warning it raises.
withWarnings <- function(expr) {
  caught <- list()
  value <- withCallingHandlers(expr, warning = function(w) {
    caught[[length(caught) + 1L]] <<- w
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = caught)
}

# Two triples of identical genes: each search takes one, so after two no
# gene is left for the others.
twoTriples <- rbind(matrix(c(1, 2), 3, 2, byrow = TRUE), matrix(c(50, -50), 3, 2, byrow = TRUE))
dimnames(twoTriples) <- list(paste0("g", 1:6), c("A", "B"))

warningCases <- list(
  list(name = "maxK below startK", x = randomMatrix(40, 4, 5),
       parameters = modifyList(small, list(startK = 4, maxK = 3))),
  # Eight genes, subsamples of five: every search reaches k = 5 and stops
  # there, but the command line says so once.
  list(name = "k reaches the subsample size in every search", x = randomMatrix(8, 3, 9),
       parameters = list(wanted = 3, startK = 4, maxK = 7, stableRunNeeded = 2, resampleRounds = 3)),
  list(name = "no gene left for the later searches", x = twoTriples,
       parameters = list(wanted = 6, startK = 3, maxK = 6, stableRunNeeded = 2, resampleRounds = 10,
                         subSampFraction = 1)),
  # Searches start one k lower each: the third would start at k = 0.
  list(name = "first k below one", x = randomMatrix(40, 4, 5),
       parameters = modifyList(small, list(wanted = 3, startK = 2, maxK = 4))),
  list(name = "clean run", x = randomMatrix(120, 6, 6), parameters = small)
)
for (case in warningCases) {
  test_that(paste("the command line's warnings, each once:", case$name), {
    folder <- tempfile()
    dir.create(folder)
    on.exit(unlink(folder, recursive = TRUE))
    dataFile <- file.path(folder, "data.txt")
    writeDataFile(case$x, dataFile)
    tool <- runToolWithErrors(dataFile, case$parameters)
    prefix <- "qorvex: warning: "
    expect_true(all(startsWith(tool$errors, prefix)), info = paste(tool$errors, collapse = "\n"))
    expected <- substring(tool$errors, nchar(prefix) + 1L)
    expect_identical(length(expected) == 0L, case$name == "clean run")

    run <- withWarnings(callWith(case$x, case$parameters, threads = 2))
    expect_identical(vapply(run$warnings, conditionMessage, character(1L)), expected)
    for (w in run$warnings) expect_s3_class(w, c("qorvexWarning", "warning", "condition"), exact = TRUE)

    # The result file lists only the searches made; the clusters not sought
    # are empty.
    found <- run$value
    made <- length(tool$result$clusters)
    expect_true(all(lengths(found$clusters[seq_along(found$clusters) > made]) == 0L))
    found$clusters <- found$clusters[seq_len(made)]
    expectSameAsFile(found, tool$result, case$x)
  })
}

test_that("a qorvexWarning can be muffled by its class; a clean run raises none", {
  x <- randomMatrix(40, 4, 5)
  parameters <- modifyList(small, list(startK = 4, maxK = 3))
  expect_warning(callWith(x, parameters, threads = 2), "^maxK \\(3\\) is below startK \\(4\\)",
                 class = "qorvexWarning")
  expect_silent(withCallingHandlers(callWith(x, parameters, threads = 2),
                                    qorvexWarning = function(w) invokeRestart("muffleWarning")))
  expect_silent(callWith(x, small, threads = 2))
})
