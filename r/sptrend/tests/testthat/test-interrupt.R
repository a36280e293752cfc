# Ctrl-C during a long Monte Carlo run ends it with R's interrupt, and the session goes on.

test_that("an interrupt stops a long permutations run cleanly", {
  skip_on_cran()
  skip_on_os("windows")
  script <- tempfile(fileext = ".R")
  started <- tempfile()
  writeLines(c(
    "library(sptrend)",
    sprintf("writeLines('', '%s')", started),
    "r <- tryCatch(trend_test(survival::Surv(time, status) ~ ph.ecog, survival::lung, permutations = 1e12),",
    "              interrupt = function(e) 'interrupted', error = function(e) conditionMessage(e))",
    "cat(if (identical(r, 'interrupted')) 'interrupted' else 'not interrupted', '\\n')",
    "cat('still running\\n')"
  ), script)
  # The run starts, then gets SIGINT as Ctrl-C sends it; the loop waits for the marker file.
  shell <- sprintf(paste(
    "'%s' --vanilla -f '%s' > '%s.out' 2>&1 & pid=$!;",
    "for i in $(seq 300); do [ -f '%s' ] && break; sleep 0.1; done; sleep 2; kill -INT $pid; wait $pid"),
    file.path(R.home("bin"), "R"), script, script, started)
  status <- system(shell)
  out <- readLines(paste0(script, ".out"))
  expect_identical(status, 0L)
  expect_true(any(grepl("^interrupted", out)), info = paste(out, collapse = "\n"))
  expect_true(any(grepl("still running", out)))
})
