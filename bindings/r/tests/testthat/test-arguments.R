# A bad argument stops with an error that names it, before any search.

x <- randomMatrix(30, 4, 13)

test_that("bad arguments are refused by name", {
  cases <- list(
    list(change = list(x = letters), argument = "x", says = "must be a numeric matrix"),
    list(change = list(x = matrix("1", 3, 3)), argument = "x", says = "must be a numeric matrix"),
    list(change = list(x = data.frame(a = 1:3, b = letters[1:3])), argument = "x", says = "not numeric: b"),
    list(change = list(x = rbind(x, Inf)), argument = "x", says = "infinite value at row 31, column 1"),
    list(change = list(wanted = NULL), argument = "wanted", says = "single finite number"),
    list(change = list(wanted = "3"), argument = "wanted", says = "single finite number"),
    list(change = list(wanted = c(1, 2)), argument = "wanted", says = "single finite number"),
    list(change = list(startK = NA), argument = "startK", says = "single finite number"),
    list(change = list(maxK = 4.5), argument = "maxK", says = "not a whole number"),
    list(change = list(wanted = 2^40), argument = "wanted", says = "outside the 32-bit integer range"),
    list(change = list(resampleRounds = 1e300), argument = "resampleRounds", says = "outside the 32-bit"),
    list(change = list(togetherSlack = Inf), argument = "togetherSlack", says = "single finite number"),
    list(change = list(matchThreshold = NaN), argument = "matchThreshold", says = "single finite number"),
    list(change = list(subSampFraction = 1.5), argument = "subSampFraction", says = "is above 1"),
    list(change = list(subSampFraction = 0), argument = "subSampFraction", says = "is not above 0"),
    list(change = list(wanted = -1), argument = "wanted", says = "is negative"),
    list(change = list(wanted = 1000), argument = "wanted", says = "above the number of genes"),
    list(change = list(startK = 0), argument = "startK", says = "is below 1"),
    list(change = list(resampleRounds = 0), argument = "resampleRounds", says = "is below 1"),
    list(change = list(resampleRounds = 2^31 - 1), argument = "resampleRounds", says = "bytes of memory"),
    list(change = list(kmeansPasses = -2^33), argument = "kmeansPasses", says = "outside the 32-bit"),
    list(change = list(threads = 0), argument = "threads", says = "from 1 to 65536"),
    list(change = list(threads = 2.5), argument = "threads", says = "not a whole number"),
    list(change = list(seed = -1), argument = "seed", says = "a seed is a whole number from 0 to 2147483647"),
    list(change = list(seed = 2^31, roundStreams = TRUE), argument = "seed", says = "from 0 to 2147483647"),
    list(change = list(seed = "7"), argument = "seed", says = "single finite number"),
    list(change = list(roundStreams = NA), argument = "roundStreams", says = "TRUE or FALSE"),
    list(change = list(progress = "yes"), argument = "progress", says = "TRUE or FALSE"),
    list(change = list(assay = "values"), argument = "assay", says = "only for a SummarizedExperiment")
  )
  for (case in cases) {
    arguments <- modifyList(c(list(x = x), small), case$change, keep.null = TRUE)
    error <- tryCatch(do.call(tightClusters, arguments), qorvexArgumentError = function(e) e)
    expect_s3_class(error, "qorvexArgumentError")
    expect_identical(error$argument, case$argument, label = deparse(case$change))
    expect_true(startsWith(conditionMessage(error), paste0(case$argument, " ")), label = conditionMessage(error))
    expect_match(conditionMessage(error), case$says, fixed = TRUE, label = deparse(case$change))
  }
})

test_that("the three numbers without defaults are required by name", {
  for (name in c("wanted", "startK", "maxK")) {
    arguments <- c(list(x = x), small)
    arguments[[name]] <- NULL
    expect_error(do.call(tightClusters, arguments), paste0("^", name, " is required"), class = "qorvexArgumentError")
  }
})

test_that("a refused call leaves the next one unchanged", {
  expected <- callWith(x, small, threads = 2)
  expect_error(callWith(x, small, seed = -1), class = "qorvexArgumentError")
  expect_identical(callWith(x, small, threads = 2), expected)
})
