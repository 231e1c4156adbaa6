# Reading result files: groups, labels, missing values, and refusals that
# name the file and the line.

writeResult <- function(lines) {
  path <- tempfile(fileext = ".txt")
  writeLines(lines, path)
  path
}
none <- rep("NONE", 3)
header <- c("3\t2", "geneID\tannotation\tA\tB")

test_that("a result file's groups, labels and values", {
  path <- writeResult(c(header, "g2\tsecond\t1.5\t", none, none, "g1\tfirst\t-2\t0.25", "g3\t\t\t3", none))
  result <- readResult(path)
  expect_identical(result$sampleNames, c("A", "B"))
  expect_identical(result$geneIDs, c("g2", "g1", "g3"))
  expect_identical(result$annotations, c("second", "first", ""))
  # An empty group (the second cluster was not found) keeps its place.
  expect_identical(result$clusters, list("g2", character(0)))
  expect_identical(result$unclustered, c("g1", "g3"))
  expect_identical(result$labels, c(g2 = 1L, g1 = 0L, g3 = 0L))
  expect_identical(result$values, matrix(c(1.5, -2, NA, NA, 0.25, 3), 3, dimnames = list(result$geneIDs, c("A", "B"))))
})

test_that("a file that is not a result file is refused with its line", {
  cases <- list(
    list(lines = "3\t2", says = ": a result file begins with a count line and a title line"),
    list(lines = c("x\t2", header[2]), says = ", line 1: the count line is not two numbers"),
    list(lines = c(header[1], "geneID\tannotation\tA"), says = ", line 2: the title line does not name 2 samples"),
    list(lines = c(header, "g1\ta\t1", none), says = ", line 3: 3 fields, expected 4"),
    list(lines = c(header, "g1\ta\t1\t2", "NONE", "NONE", "g2\ta\t1\t2", none), says = ", line 5: a group separator"),
    list(lines = c(header, "g1\ta\t1\t2", none, "g2\ta\t1\t2"), says = ": the file does not end with a group separator"),
    list(lines = c(header, "g1\ta\t1\tx2", none), says = ", line 3: \"x2\" is not a number"),
    list(lines = c(header, "g1\ta\t1\t2", none), says = ": 1 genes listed, the count line says 3")
  )
  for (case in cases) {
    path <- writeResult(case$lines)
    error <- tryCatch(readResult(path), qorvexFileError = function(e) e)
    expect_s3_class(error, "qorvexFileError")
    expect_match(conditionMessage(error), paste0(path, case$says), fixed = TRUE, label = case$says)
  }
  expect_error(readResult(file.path(tempdir(), "absent.txt")), "no such file", class = "qorvexFileError")
  expect_error(readResult(3), "^path ", class = "qorvexArgumentError")
})
