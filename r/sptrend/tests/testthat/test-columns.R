# The columns as R holds them (integers, doubles, logicals, a factor's codes) are read in pieces
# of rows side by side: a sample of many pieces, with missing values spread over them, gives the
# rows and the numbers of one analysis whatever the columns' types and the threads.

many_rows <- function(n, seed) {
  set.seed(seed)
  data <- data.frame(time = sample.int(400L, n, replace = TRUE), status = rbinom(n, 1L, 0.7),
                     dose = sample(c(0, 0.5, 2, 10), n, replace = TRUE),
                     site = factor(sample(c("a", "b", "c"), n, replace = TRUE), levels = c("c", "a", "b", "z")))
  data$time[c(3, 20000, 140001)] <- NA
  data$status[c(17, 90000)] <- NA
  data$dose[c(5, 70000, 149999)] <- NA
  data$site[c(12, 100000)] <- NA
  data
}

# More rows than the sort shares among threads (2^16), in 19 pieces of 2^13 rows.
big <- many_rows(150000, 1)
complete <- big[!is.na(big$time) & !is.na(big$status) & !is.na(big$dose), ]

test_that("integer, double, logical and factor columns give one analysis on any thread count", {
  expect_true(is.integer(big$time) && is.integer(big$status))
  fit <- trend_test(Surv(time, status) ~ dose, big, threads = 1, exact = FALSE)
  reference <- as.data.frame(fit)
  expect_identical(fit$rows_dropped, 8)
  expect_identical(fit$groups$label, c("0", "0.5", "2", "10"))
  expect_identical(fit$groups$n, as.numeric(table(complete$dose)))
  expect_identical(fit$groups$events, as.numeric(tapply(complete$status, complete$dose, sum)))
  same <- list(threads = list(big, 4), doubles = list(transform(big, time = as.double(time), status = as.double(status)), 4),
               one_two = list(transform(big, status = status + 1L), 2),
               logical = list(transform(big, status = status == 1L), 15),
               factor = list(transform(big, dose = factor(dose)), 3))
  for (name in names(same)) {
    other <- as.data.frame(trend_test(Surv(time, status) ~ dose, same[[name]][[1]], threads = same[[name]][[2]],
                                      exact = FALSE))
    expect_identical(other, reference, info = name)
  }
  # A logical group, as the factor of its values.
  flag <- as.data.frame(trend_test(Surv(time, status) ~ high, transform(big, high = dose > 1), threads = 4,
                                   exact = FALSE))
  expect_identical(flag, as.data.frame(trend_test(Surv(time, status) ~ high,
                                                  transform(big, high = factor(dose > 1)), threads = 1, exact = FALSE)))
})

test_that("the groups' observed and expected events over many pieces equal survdiff's", {
  fit <- trend_test(Surv(time, status) ~ dose, big, threads = 4, exact = FALSE)
  reference <- survival::survdiff(survival::Surv(time, status) ~ dose, data = big)
  expect_equal(fit$groups$observed, as.numeric(reference$obs), tolerance = 1e-12)
  expect_equal(fit$groups$expected, as.numeric(reference$exp), tolerance = 1e-9)
  expect_equal(as.data.frame(fit)$chi_square[1], reference$chisq, tolerance = 1e-9)
})

test_that("many numeric groups: the distinct values ascending, as their factor gives them", {
  data <- transform(big, age = as.integer(40 + (time %% 37L)))
  data$age[c(8, 60000)] <- NA
  numbers <- suppressWarnings(trend_test(Surv(time, status) ~ age, data, threads = 4, exact = FALSE))
  used <- data[!is.na(data$time) & !is.na(data$status) & !is.na(data$age), ]
  expect_identical(numbers$groups$label, as.character(sort(unique(used$age))))
  expect_identical(numbers$groups$n, as.numeric(table(used$age)))
  levels <- suppressWarnings(trend_test(Surv(time, status) ~ age, transform(data, age = factor(age)), threads = 1,
                                        exact = FALSE))
  expect_identical(as.data.frame(numbers), as.data.frame(levels))
  doubles <- suppressWarnings(trend_test(Surv(time, status) ~ age, transform(data, age = age + 0.5), threads = 2,
                                         exact = FALSE))
  expect_identical(doubles$groups$label, paste0(sort(unique(used$age)), ".5"))
  expect_identical(as.data.frame(doubles)$U, as.data.frame(numbers)$U)
})

test_that("strata over many pieces: the rows of each stratum, the same on any thread count", {
  one <- trend_test(Surv(time, status) ~ dose + strata(site), big, threads = 1, exact = FALSE)
  four <- trend_test(Surv(time, status) ~ dose + strata(site), big, threads = 4, exact = FALSE)
  expect_identical(as.data.frame(four), as.data.frame(one))
  expect_identical(four$strata, one$strata)
  used <- complete[!is.na(complete$site), ]
  expect_identical(one$strata$stratum, c("c", "a", "b"))  # as strata() labels a factor
  expect_identical(one$strata$rows, as.numeric(table(droplevels(used$site))))
  expect_identical(one$rows_dropped, 10)
})

test_that("a problem anywhere in the rows is the analysis's error, found in the order of the rows", {
  bad <- big
  bad$time[c(30, 100000, 120000)] <- -1L
  bad$status[30] <- NA  # not a row of the sample: its time is not looked at
  expect_error(trend_test(Surv(time, status) ~ dose, bad, threads = 4),
               "row 100000: the time -1 is not a finite number >= 0", fixed = TRUE)
  bad <- big
  bad$status[c(120000, 149000)] <- c(3L, 2L)
  expect_error(trend_test(Surv(time, status) ~ dose, bad, threads = 4), "not a status code (found 0, 1, 2, 3;",
               fixed = TRUE)
  bad <- transform(big, dose = dose)
  bad$dose[149000] <- Inf
  bad$time[149000] <- NA
  expect_error(trend_test(Surv(time, status) ~ dose, bad, threads = 4), "the group dose holds a value that is not finite",
               fixed = TRUE)
})
