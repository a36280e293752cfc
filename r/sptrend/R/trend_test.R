# trend_test() and km_table(): the command line's analysis and Kaplan-Meier table on a data frame.

# The Fleming-Harrington schemes as the command line's --fh texts "RHO,GAMMA": a character
# vector of such texts, one pair of numbers, or a list of pairs. Numbers are written with 17
# significant digits, which read back to the same doubles.
fh_texts <- function(fh) {
  if (is.null(fh)) return(character())
  if (is.character(fh)) return(fh)
  pair_text <- function(pair) {
    if (!is.numeric(pair) || length(pair) != 2L) {
      stop("fh must be pairs c(rho, gamma) of numbers >= 0, or texts \"rho,gamma\"", call. = FALSE)
    }
    paste(sprintf("%.17g", pair), collapse = ",")
  }
  if (is.numeric(fh)) return(pair_text(fh))
  if (is.list(fh)) return(vapply(fh, pair_text, ""))
  stop("fh must be pairs c(rho, gamma) of numbers >= 0, or texts \"rho,gamma\"", call. = FALSE)
}

exact_mode <- function(exact) {
  if (identical(exact, "auto")) return("auto")
  if (isTRUE(exact)) return("yes")
  if (isFALSE(exact)) return("no")
  stop("exact must be \"auto\", TRUE or FALSE", call. = FALSE)
}

whole_number <- function(x, name, lowest) {
  if (!is.numeric(x) || length(x) != 1L || is.na(x) || x != floor(x) || x < lowest || x > 2^53) {
    stop(name, " must be a whole number >= ", lowest, call. = FALSE)
  }
  as.numeric(x)
}

trend_test <- function(formula, data, scores = NULL, fh = NULL, exact = "auto", permutations = 0,
                       seed = NULL, threads = NULL) {
  source <- paste(deparse(substitute(data), width.cutoff = 500L), collapse = " ")
  sample <- prepare_sample(formula, data, scores, source)
  sample$fh <- fh_texts(fh)
  sample$exact <- exact_mode(exact)
  sample$permutations <- whole_number(permutations, "permutations", 0)
  # The command line's default seed, so that a run without one repeats the command line's.
  sample$seed <- if (is.null(seed)) 20261222 else whole_number(seed, "seed", 0)
  sample$threads <- if (is.null(threads)) 0L else as.integer(whole_number(threads, "threads", 1))
  sample$arguments <- deparse(sys.call(), width.cutoff = 500L)
  result <- .Call(sptrend_trend_test, sample)
  for (w in result$warnings) warning(w, call. = FALSE)
  groups <- as.data.frame(result$groups, stringsAsFactors = FALSE)
  strata <- NULL
  if (!is.null(sample$stratum)) strata <- as.data.frame(result$strata, optional = TRUE, stringsAsFactors = FALSE)
  structure(list(schemes = as.data.frame(result$schemes, stringsAsFactors = FALSE), groups = groups,
                 strata = strata, notes = result$notes, text = result$text, rows_read = result$rows_read,
                 rows_used = result$rows_used, rows_dropped = result$rows_dropped,
                 status_coding = result$status_coding, call = sys.call()),
            class = "sptrend")
}

print.sptrend <- function(x, ...) {
  cat(x$text)
  if (!is.null(x$strata)) {
    cat("\nstrata:\n")
    print(x$strata[, c("stratum", "rows", "events", "groups_present")], row.names = FALSE)
  }
  invisible(x)
}

as.data.frame.sptrend <- function(x, row.names = NULL, optional = FALSE, ...) {
  frame <- x$schemes
  if (!is.null(row.names)) rownames(frame) <- row.names
  frame
}

km_table <- function(formula, data) {
  sample <- prepare_sample(formula, data, NULL)
  if (!is.null(sample$stratum)) stop("km_table() takes no strata() term", call. = FALSE)
  as.data.frame(.Call(sptrend_km_table, sample), stringsAsFactors = FALSE)
}

# Numbers from their text, correctly rounded (the tests read the command line's JSON with it).
read_numbers <- function(text) .Call(sptrend_read_numbers, as.character(text))
