library(testthat)
library(qorvex)

test_check("qorvex")
