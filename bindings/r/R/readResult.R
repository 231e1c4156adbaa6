# readResult(): a result file of the command line as R values.

# The tab-separated fields of a line, empty ones kept (strsplit drops a
# trailing empty field).
.fields <- function(line) {
  fields <- strsplit(paste0(line, "\t."), "\t", fixed = TRUE)[[1L]]
  fields[-length(fields)]
}

.resultError <- function(path, line, reason) {
  where <- if (is.null(line)) path else paste0(path, ", line ", line)
  stop(structure(class = c("qorvexFileError", "error", "condition"),
                 list(message = paste0(where, ": ", reason), call = NULL, path = path)))
}

readResult <- function(path) {
  if (!is.character(path) || length(path) != 1L || is.na(path)) {
    stop(structure(class = c("qorvexArgumentError", "error", "condition"),
                   list(message = "path must be a single file name", call = NULL, argument = "path")))
  }
  if (!file.exists(path)) .resultError(path, NULL, "no such file")
  connection <- file(path, open = "rb")
  lines <- tryCatch(readLines(connection, warn = FALSE, encoding = "bytes"), finally = close(connection))
  if (length(lines) < 2L) .resultError(path, NULL, "a result file begins with a count line and a title line")
  counts <- suppressWarnings(as.integer(.fields(lines[[1L]])))
  if (length(counts) < 2L || anyNA(counts[1:2])) .resultError(path, 1L, "the count line is not two numbers")
  geneCount <- counts[[1L]]
  sampleCount <- counts[[2L]]
  title <- .fields(lines[[2L]])
  if (length(title) != sampleCount + 2L || !identical(title[1:2], c("geneID", "annotation"))) {
    .resultError(path, 2L, sprintf("the title line does not name %d samples", sampleCount))
  }

  body <- lines[-(1:2)]
  separator <- body == "NONE"
  # Each group ends with three NONE lines; the genes of group i are the
  # lines before its separator.
  runs <- rle(separator)
  if (length(runs$lengths) > 0L && !runs$values[[length(runs$values)]]) {
    .resultError(path, NULL, "the file does not end with a group separator")
  }
  badRun <- which(runs$values & runs$lengths %% 3L != 0L)
  if (length(badRun) > 0L) {
    at <- sum(runs$lengths[seq_len(badRun[[1L]])]) + 2L
    .resultError(path, at, "a group separator is three NONE lines")
  }
  # Group number of each gene line: how many complete separators precede it.
  groupOfLine <- cumsum(c(0L, separator))[seq_along(separator)] %/% 3L
  geneLines <- which(!separator)
  group <- groupOfLine[geneLines] + 1L
  groupCount <- sum(separator) %/% 3L

  fields <- lapply(body[geneLines], .fields)
  widths <- lengths(fields)
  wrong <- which(widths != sampleCount + 2L)
  if (length(wrong) > 0L) {
    .resultError(path, geneLines[[wrong[[1L]]]] + 2L,
                 sprintf("%d fields, expected %d", widths[[wrong[[1L]]]], sampleCount + 2L))
  }
  geneIDs <- vapply(fields, `[[`, character(1L), 1L)
  annotations <- vapply(fields, `[[`, character(1L), 2L)
  text <- matrix(as.character(unlist(lapply(fields, `[`, -(1:2)), use.names = FALSE)), ncol = sampleCount, byrow = TRUE)
  values <- suppressWarnings(as.double(text))
  unreadable <- which(is.na(values) & text != "")
  if (length(unreadable) > 0L) {
    row <- (unreadable[[1L]] - 1L) %% length(geneLines) + 1L
    .resultError(path, geneLines[[row]] + 2L, paste0("\"", text[[unreadable[[1L]]]], "\" is not a number"))
  }
  values <- matrix(values, ncol = sampleCount, dimnames = list(geneIDs, title[-(1:2)]))
  if (!length(geneIDs) %in% c(0L, geneCount)) {
    .resultError(path, NULL, sprintf("%d genes listed, the count line says %d", length(geneIDs), geneCount))
  }

  # The last group holds the genes in no tight cluster: label 0.
  labels <- as.integer(ifelse(group == groupCount, 0L, group))
  names(labels) <- geneIDs
  groups <- lapply(seq_len(groupCount), function(g) geneIDs[group == g])
  list(sampleNames = title[-(1:2)], geneIDs = geneIDs, annotations = annotations, values = values,
       labels = labels,
       clusters = if (groupCount > 0L) groups[-groupCount] else list(),
       unclustered = if (groupCount > 0L) groups[[groupCount]] else character(0L))
}
