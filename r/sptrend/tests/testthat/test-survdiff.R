# Lrk and Hrf against survival's survdiff: U = c'(E - O), its variance c'Vc and the chi-square
# of equal groups.

survdiff_trend <- function(formula, data, rho, scores) {
  fit <- survival::survdiff(formula, data = data, rho = rho)
  list(U = sum(scores * (fit$exp - fit$obs)), var = drop(t(scores) %*% fit$var %*% scores), chisq = fit$chisq)
}

cases <- list(
  list(formula = survival::Surv(time, status) ~ ph.ecog, data = survival::lung, scores = 0:3),
  list(formula = survival::Surv(time, status) ~ celltype, data = survival::veteran, scores = c(0, 1, 2, 3)),
  list(formula = survival::Surv(time, status == 2) ~ stage, data = survival::pbc, scores = c(1, 2, 3, 4))
)

test_that("Lrk and Hrf equal survdiff's statistic, variance and chi-square to 1e-9", {
  for (case in cases) {
    result <- as.data.frame(trend_test(case$formula, case$data, scores = case$scores))
    for (scheme in list(c("Lrk", 0), c("Hrf", 1))) {
      row <- result[result$name == scheme[1], ]
      reference <- survdiff_trend(case$formula, case$data, as.numeric(scheme[2]), case$scores)
      expect_equal(row$U, reference$U, tolerance = 1e-9)
      expect_equal(row$sd^2, reference$var, tolerance = 1e-9)
      expect_equal(row$chi_square, reference$chisq, tolerance = 1e-9)
    }
  }
})

test_that("under strata(), Lrk and Hrf equal survdiff's stratified statistic and chi-square to 1e-9", {
  strata <- survival::strata  # for survdiff's model frame, which looks in the formula's environment
  stratified <- list(
    list(formula = survival::Surv(time, status) ~ ph.ecog + strata(sex), data = survival::lung, scores = 0:3),
    list(formula = survival::Surv(time, status) ~ celltype + strata(prior), data = survival::veteran,
         scores = c(0, 1, 2, 3)),
    list(formula = survival::Surv(time, status == 2) ~ stage + strata(sex), data = survival::pbc,
         scores = c(1, 2, 3, 4))
  )
  for (case in stratified) {
    fit <- trend_test(case$formula, case$data, scores = case$scores)
    result <- as.data.frame(fit)
    for (scheme in list(c("Lrk", 0), c("Hrf", 1))) {
      row <- result[result$name == scheme[1], ]
      reference <- survdiff_trend(case$formula, case$data, as.numeric(scheme[2]), case$scores)
      expect_equal(row$U, reference$U, tolerance = 1e-9)
      expect_equal(row$sd^2, reference$var, tolerance = 1e-9)
      expect_equal(row$chi_square, reference$chisq, tolerance = 1e-9)
      # The strata's U_s add up to U.
      expect_equal(sum(fit$strata[[paste0("U.", scheme[1])]]), row$U, tolerance = 1e-12)
    }
  }
})
