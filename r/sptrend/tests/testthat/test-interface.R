# The formula, the data frame's columns, the options and the result's parts.

lung <- survival::lung

test_that("a factor's level order is the trend order", {
  up <- transform(lung, ecog = factor(ph.ecog, levels = 0:3))
  down <- transform(lung, ecog = factor(ph.ecog, levels = 3:0))
  a <- trend_test(Surv(time, status) ~ ecog, up)
  b <- trend_test(Surv(time, status) ~ ecog, down)
  expect_identical(a$groups$label, c("0", "1", "2", "3"))
  expect_identical(b$groups$label, c("3", "2", "1", "0"))
  expect_equal(as.data.frame(b)$U, -as.data.frame(a)$U, tolerance = 1e-12)
  # The numbers ascending give the first order; unused levels are left out.
  n <- trend_test(Surv(time, status) ~ ph.ecog, lung)
  expect_identical(as.data.frame(n)$U, as.data.frame(a)$U)
  c3 <- trend_test(Surv(time, status) ~ ecog, transform(up, ecog = factor(ecog, levels = c(0:3, 9))))
  expect_identical(c3$groups$label, c("0", "1", "2", "3"))
})

test_that("rows with a missing value are dropped and counted", {
  data <- lung
  data$time[5] <- NA
  result <- trend_test(Surv(time, status) ~ ph.ecog, data)
  expect_identical(result$rows_dropped, 2)  # ph.ecog's NA and this one
  expect_identical(result$rows_used, 226)
  expect_identical(sum(result$groups$n), 226)
  expect_match(result$text, "2 dropped", fixed = TRUE)
  data$status[6] <- NA
  data$sex[7] <- NA
  stratified <- trend_test(Surv(time, status) ~ ph.ecog + strata(sex), data)
  expect_identical(stratified$rows_dropped, 4)
  expect_match(stratified$text, "4 dropped (1 with a missing time, 1 with a missing status, 1 with a missing ph.ecog, 1 with a missing strata(sex))", fixed = TRUE)
  expect_identical(sum(stratified$strata$rows), 224)
})

test_that("a numeric group's values ascend, -0 is 0, and a stratum without rows is left out", {
  data <- data.frame(time = c(5, 3, 8, 2, 9, 4), status = c(1, 0, 1, 1, 1, 0), dose = c(2.5, -0, 0, 10, NA, 2.5),
                     site = factor(c("a", "a", "b", "b", "c", "a"), levels = c("a", "b", "c", "d")))
  result <- trend_test(Surv(time, status) ~ dose + strata(site), data, scores = "values")
  expect_identical(result$groups$label, c("0", "2.5", "10"))
  expect_identical(result$groups$score, c(0, 2.5, 10))
  expect_identical(result$groups$n, c(2, 2, 1))
  expect_identical(result$strata$stratum, c("a", "b"))
  expect_error(trend_test(Surv(time, status) ~ dose, transform(data, dose = c(1, 2, Inf, 1, 2, 1))), "not finite")
})

test_that("status through Surv: 1/2, 0/1, logical and a condition give one analysis", {
  reference <- as.data.frame(trend_test(Surv(time, status) ~ sex, lung))
  for (data in list(transform(lung, status = status - 1), transform(lung, status = status == 2))) {
    expect_identical(as.data.frame(trend_test(Surv(time, status) ~ sex, data)), reference)
  }
  dead <- transform(lung, vital = ifelse(status == 2, "dead", "alive"))
  expect_identical(as.data.frame(trend_test(Surv(time, vital == "dead") ~ sex, dead)), reference)
  # A logical group: FALSE before TRUE.
  logical <- trend_test(Surv(time, status) ~ female, transform(lung, female = sex == 2))
  expect_identical(logical$groups$label, c("FALSE", "TRUE"))
  expect_identical(as.data.frame(logical)$U, reference$U)
})

test_that("errors are R errors with the core's message", {
  expect_error(trend_test(Surv(time, status) ~ sex, transform(lung, status = status + 1)), "not a status code")
  expect_error(trend_test(Surv(time, status) ~ kind, transform(lung, kind = ifelse(sex == 1, "m", "f"))),
               "make it a factor with the levels in trend order")
  expect_error(trend_test(Surv(time, status) ~ ph.ecog, lung, scores = c(1, 2)), "scores gives 2 scores for 4 groups")
  expect_error(trend_test(Surv(time, status) ~ ph.ecog, lung, fh = "1"), "is not RHO,GAMMA")
  expect_error(trend_test(Surv(time, status) ~ ph.ecog, lung, fh = list(c(0, 1), c(0, 1))), "given twice")
  expect_error(trend_test(Surv(time, status) ~ kind, transform(lung, kind = factor(sex)), scores = "values"), NA)
  expect_error(trend_test(Surv(time, status) ~ kind, transform(lung, kind = factor(sex, labels = c("m", "f"))),
                          scores = "values"), "needs numeric groups")
  expect_error(trend_test(Surv(time, status) ~ sex, transform(lung, time = -time)), "not a finite number >= 0")
  expect_error(trend_test(Surv(time, status) ~ 1, lung), "one group variable")
  expect_error(trend_test(Surv(time, time2, status) ~ sex, transform(lung, time2 = time + 1)), "right-censored")
  expect_error(trend_test(Surv(time, status) ~ sex, lung, exact = "yes"), "exact must be")
})

test_that("a numeric group of many values warns that each value is a group", {
  expect_warning(trend_test(Surv(time, status) ~ age, lung), "age")
})

test_that("scores: equal, values and a list", {
  equal <- trend_test(Surv(time, status) ~ ph.ecog, lung)
  values <- trend_test(Surv(time, status) ~ ph.ecog, lung, scores = "values")
  list <- trend_test(Surv(time, status) ~ ph.ecog, lung, scores = c(0, 1, 2, 3))
  expect_identical(equal$groups$score, c(0, 1, 2, 3))
  expect_identical(as.data.frame(values)$U, as.data.frame(equal)$U)
  expect_identical(as.data.frame(list)$U, as.data.frame(equal)$U)
  doubled <- trend_test(Surv(time, status) ~ ph.ecog, lung, scores = c(0, 2, 4, 6))
  expect_equal(as.data.frame(doubled)$U, 2 * as.data.frame(equal)$U, tolerance = 1e-14)
  expect_identical(as.data.frame(doubled)$z, as.data.frame(equal)$z)
})

test_that("exact and Monte Carlo p-values as asked, the same for a seed on any thread count", {
  small <- lung[1:20, ]
  exact <- as.data.frame(trend_test(Surv(time, status) ~ sex, small, exact = TRUE))
  expect_true(all(exact$exact_p > 0 & exact$exact_p <= 1))
  none <- as.data.frame(trend_test(Surv(time, status) ~ sex, small, exact = FALSE))
  expect_false("exact_p" %in% names(none) && any(!is.na(none$exact_p)))
  a <- as.data.frame(trend_test(Surv(time, status) ~ sex, lung, permutations = 2000, seed = 3, threads = 1))
  b <- as.data.frame(trend_test(Surv(time, status) ~ sex, lung, permutations = 2000, seed = 3, threads = 4))
  expect_identical(a, b)
  expect_true(all(a$perm_p > 0 & a$perm_p <= 1))
  expect_error(trend_test(Surv(time, status) ~ sex, lung, permutations = -1), "whole number")
})

test_that("print() shows the text output's tables and as.data.frame() one row per scheme", {
  result <- trend_test(Surv(time, status) ~ ph.ecog, lung)
  shown <- capture.output(print(result))
  expect_true(any(grepl("^group +score +n +events", shown)))
  expect_true(any(grepl("^Lrk +-36.6606", shown)))
  frame <- as.data.frame(result)
  expect_identical(frame$name, c("Lrk", "Gwl", "Ghn", "Twr", "Hrf"))
  expect_true(all(c("U", "sd", "z", "normal_p", "saddlepoint_p", "chi_square") %in% names(frame)))
  expect_s3_class(result$groups, "data.frame")
  expect_null(result$strata)
})

test_that("strata(): the rows of each stratum, labelled as survdiff labels them", {
  result <- trend_test(Surv(time, status) ~ ph.ecog + strata(sex), lung)
  expect_identical(result$strata$stratum, c("sex=1", "sex=2"))
  expect_identical(result$strata$rows, c(137, 90))
  expect_identical(result$strata$events, c(111, 53))
  expect_identical(result$strata$groups_present, c(4, 3))
  expect_true(all(c("U.Lrk", "var_U.Lrk", "U.Hrf") %in% names(result$strata)))
  two <- trend_test(Surv(time, status) ~ ph.ecog + strata(sex, inst > 10), lung)
  expect_identical(sum(two$strata$rows), two$rows_used)
  expect_identical(two$rows_dropped, 2)  # ph.ecog and inst missing, once each
  expect_error(trend_test(Surv(time, status) ~ ph.ecog + strata(sex) + strata(inst), lung), "one strata")
})

test_that("km_table() gives one row per group and distinct time", {
  km <- km_table(Surv(time, status) ~ sex, lung)
  fit <- survival::survfit(survival::Surv(time, status) ~ sex, lung)
  expect_identical(km$time, fit$time)
  expect_equal(km$survival, fit$surv, tolerance = 1e-12)
  expect_identical(km$n_risk, fit$n.risk)
  expect_identical(unique(km$group), c("1", "2"))
})
