# Writes the committed fixtures of the tests from the command line:
#   QORVEX_BINARY=build/release/src/driver/qorvex QORVEX_CONVERT_BINARY=build/release/src/convert/qorvex-convert \
#     Rscript bindings/r/tools/make-fixtures.R
# (run from the repository's top folder, with the package installed).
library(qorvex)
library(testthat)
source("bindings/r/tests/testthat/helper-qorvex.R")
fixtures <- "bindings/r/tests/testthat/fixtures"
work <- tempfile()
dir.create(work)

# A random matrix with missing values: the data file and the result file.
x <- randomMatrix(150, 8, 11)
writeDataFile(x, file.path(fixtures, "random.txt"))
file.copy(file.path(fixtures, "random.txt"), file.path(work, "random.txt"))
arguments <- toolArguments(small)
system2(Sys.getenv("QORVEX_BINARY"), c(paste0(work, "/"), "random.txt", arguments), stdout = FALSE, stdin = nullfile())
file.copy(file.path(work, paste0("qorvex_", paste(arguments, collapse = "_"), ".txt")),
          file.path(fixtures, "random_result.txt"), overwrite = TRUE)

# The bundled data: the groups of the result file, gene by gene in its order.
golub <- list(wanted = 2, startK = 5, maxK = 8, resampleRounds = 12)
file.copy("examples/golub.txt", file.path(work, "golub.txt"))
arguments <- toolArguments(golub)
system2(Sys.getenv("QORVEX_BINARY"), c(paste0(work, "/"), "golub.txt", arguments), stdout = FALSE, stdin = nullfile())
result <- readResult(file.path(work, paste0("qorvex_", paste(arguments, collapse = "_"), ".txt")))
writeLines(paste(result$geneIDs, result$labels, sep = "\t"), file.path(fixtures, "golub_labels.txt"))

# The worked example: the bundled data standardised by the converter, then
# 3 8 12 0.1 0.7 5 2 40 0.7 1; the groups gene by gene in the result file's
# order.
worked <- list(wanted = 3, startK = 8, maxK = 12, stableRunNeeded = 2, resampleRounds = 40)
system2(Sys.getenv("QORVEX_CONVERT_BINARY"), c("examples/golub.txt", "-o", file.path(work, "golub.std.txt"),
                                               "--standardize"), stdout = FALSE, stderr = FALSE)
arguments <- toolArguments(worked)
system2(Sys.getenv("QORVEX_BINARY"), c(paste0(work, "/"), "golub.std.txt", arguments), stdout = FALSE,
        stdin = nullfile())
result <- readResult(file.path(work, paste0("qorvex_", paste(arguments, collapse = "_"), ".txt")))
writeLines(paste(result$geneIDs, result$labels, sep = "\t"), file.path(fixtures, "golub_worked_labels.txt"))
