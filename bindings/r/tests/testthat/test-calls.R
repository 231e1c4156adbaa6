# One result whatever the way of calling: twice in a row, any thread count,
# a data frame or an integer matrix for the same values; and the shape of
# the result.

test_that("two calls and any thread count give identical results", {
  x <- randomMatrix(160, 7, 5)
  first <- callWith(x, small)
  for (threads in list(NULL, 1, 3)) {
    expect_identical(callWith(x, small, threads = threads), first)
  }
})

test_that("a data frame and an integer matrix give the matrix's result", {
  x <- round(randomMatrix(120, 6, 6))
  expected <- callWith(x, small, threads = 2)
  integers <- x
  storage.mode(integers) <- "integer"
  expect_identical(callWith(integers, small, threads = 2), expected)
  expect_identical(callWith(as.data.frame(x), small, threads = 2), expected)
})

test_that("labels, clusters and the genes in none agree with one another", {
  x <- randomMatrix(150, 6, 9)
  found <- callWith(x, small, threads = 2)
  expect_type(found$labels, "integer")
  expect_identical(names(found$labels), rownames(x))
  for (i in seq_along(found$clusters)) {
    members <- found$clusters[[i]]
    expect_identical(unname(members), unname(which(found$labels == i)))
    expect_identical(names(members), rownames(x)[members])
  }
  expect_identical(unname(found$unclustered), unname(which(found$labels == 0L)))
  expect_type(found$lines, "character")
  # Without row names the results are unnamed row numbers.
  plain <- callWith(unname(x), small, threads = 2)
  expect_null(names(plain$labels))
  expect_identical(unname(plain$labels), unname(found$labels))
  expect_identical(lapply(plain$clusters, unname), lapply(found$clusters, unname))
})

test_that("progress prints the lines the result holds", {
  x <- randomMatrix(60, 5, 10)
  printed <- capture.output(found <- callWith(x, modifyList(small, list(wanted = 1)), threads = 2, progress = TRUE))
  expect_identical(paste0(printed, "\n", collapse = ""), paste(found$lines, collapse = ""))
})

test_that("a SummarizedExperiment gives its assay's result", {
  skip_if_not_installed("SummarizedExperiment")
  x <- randomMatrix(100, 6, 12)
  experiment <- SummarizedExperiment::SummarizedExperiment(assays = list(counts = x * 0, values = x))
  expected <- callWith(x, small, threads = 2)
  expect_identical(callWith(experiment, small, threads = 2, assay = "values"), expected)
  expect_identical(callWith(experiment, small, threads = 2, assay = 2), expected)
  expect_error(callWith(experiment, small, assay = "other"), class = "qorvexArgumentError")
})
