# Ctrl-C during a search: an R interrupt that handlers catch, and the next
# call starts afresh. Run in a child R process, which this test interrupts
# once the engine has printed its first lines.

test_that("Ctrl-C stops the search with an R interrupt", {
  skip_on_os("windows")
  folder <- tempfile()
  dir.create(folder)
  on.exit(unlink(folder, recursive = TRUE), add = TRUE)
  script <- file.path(folder, "child.R")
  progress <- file.path(folder, "progress.txt")
  outcome <- file.path(folder, "outcome.txt")
  writeLines(c(
    "library(qorvex)",
    sprintf("x <- as.matrix(read.table(%s))", deparse(file.path(folder, "x.txt"))),
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(file.path(folder, "pid.txt"))),
    # Far more rounds than the test waits for: only a working interrupt ends it soon.
    "heavy <- tryCatch(tightClusters(x, 1, 3, 7, resampleRounds = 1e7, threads = 1, progress = TRUE),",
    "                  interrupt = function(e) 'interrupted')",
    "light <- tightClusters(x, 2, 3, 7, stableRunNeeded = 2, resampleRounds = 20, threads = 1)",
    sprintf("writeLines(c(if (is.character(heavy)) heavy else 'finished', light$labels), %s)", deparse(outcome))
  ), script)
  x <- randomMatrix(300, 8, 7)
  write.table(x, file.path(folder, "x.txt"))
  child <- system2(file.path(R.home("bin"), "R"), c("--vanilla", "-q", "--no-echo", "-f", script),
                   stdout = progress, stderr = progress, wait = FALSE,
                   env = paste0("R_LIBS=", paste(.libPaths(), collapse = .Platform$path.sep)))
  expect_equal(child, 0L)

  # Wait (at most a minute) for the engine's first progress lines, then
  # interrupt the child and wait for its outcome.
  waitFor <- function(ready) {
    for (attempt in 1:600) {
      if (ready()) return(TRUE)
      Sys.sleep(0.1)
    }
    FALSE
  }
  started <- waitFor(function() file.exists(progress) && any(grepl("nclusters", readLines(progress, warn = FALSE))))
  pid <- if (file.exists(file.path(folder, "pid.txt"))) as.integer(readLines(file.path(folder, "pid.txt"))) else NA
  expect_true(started, label = paste(readLines(progress, warn = FALSE), collapse = "\n"))
  skip_if(is.na(pid), "the child process did not start")
  tools::pskill(pid, tools::SIGINT)
  finished <- waitFor(function() file.exists(outcome) && length(readLines(outcome, warn = FALSE)) == 301L)
  if (!finished) tools::pskill(pid, tools::SIGKILL)
  expect_true(finished, label = paste(readLines(progress, warn = FALSE), collapse = "\n"))

  lines <- readLines(outcome)
  expect_identical(lines[[1L]], "interrupted")
  expected <- callWith(x, list(wanted = 2, startK = 3, maxK = 7, stableRunNeeded = 2, resampleRounds = 20),
                       threads = 1)
  expect_identical(as.integer(lines[-1L]), unname(expected$labels))
})
