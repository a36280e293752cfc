# The package's numbers are the command line's on the same rows, to the bit.

expect_same_columns <- function(ours, theirs, what) {
  expect_setequal(names(ours), names(theirs))
  for (key in names(theirs)) {
    expect_identical(ours[[key]], theirs[[key]], label = paste0(what, "$", key))
  }
}

for (name in names(cli_cases)) {
  test_that(paste("the schemes and groups of", name, "are the command line's"), {
    result <- case_result(cli_cases[[name]])
    reference <- cli_reference(name)
    expect_same_columns(as.data.frame(result), reference$schemes, paste(name, "schemes"))
    groups <- result$groups
    groups$o_e_squared_over_v <- NULL  # the group CSV's column; the JSON has none
    expect_same_columns(groups, reference$groups, paste(name, "groups"))
  })
}

test_that("the cases cover the permutation values and the Fleming-Harrington schemes", {
  expect_true(all(c("perm_p", "perm_ci_low", "perm_B") %in% names(as.data.frame(case_result(cli_cases$veteran)))))
  expect_identical(as.data.frame(case_result(cli_cases$lung_fh))$name, c("Lrk", "Gwl", "Ghn", "Twr", "Hrf",
                                                                         "FH(0,1)", "FH(1,1)"))
})

test_that("km_table() is the command line's --km table", {
  binary <- sptrend_binary()
  skip_if(is.null(binary), "no command-line binary (SPTREND_BINARY)")
  ours <- km_table(survival::Surv(time, status) ~ ph.ecog, survival::lung)
  input <- case_file(cli_cases$lung)
  km <- tempfile(fileext = ".csv")
  on.exit(unlink(c(input$file, km)))
  system2(binary, c("--km", km, input$file), stdout = FALSE, stderr = FALSE)
  theirs <- utils::read.csv(km, colClasses = "character", na.strings = "")
  expect_identical(ours$group, theirs$group)
  for (key in setdiff(names(theirs), "group")) {
    expect_identical(ours[[key]], sptrend:::read_numbers(theirs[[key]]), label = paste0("km$", key))
  }
})
