# Reference numbers of the Fleming-Harrington trend statistic on R's lung data, for the
# test tables of tests/e2e_fleming_harrington_test.cpp (R survival's survdiff has rho but no
# gamma). The weighted statistic is written out here from its definition; coin's
# logrank_test(type = "Fleming-Harrington") gives the same centred linear statistic, and
# survdiff the same numbers at gamma = 0.
#   Rscript tests/reference/fleming_harrington.R
suppressMessages({library(survival); library(coin)})

# U = sum over event times of w (sum_g c_g (d n_g / n - d_g)), w = S(t-)^rho (1 - S(t-))^gamma
# with S the pooled Kaplan-Meier estimate just before t; V its hypergeometric covariance.
fh_trend <- function(time, event, group, scores, rho, gamma) {
  G <- length(scores); s <- numeric(G); V <- matrix(0, G, G); S <- 1
  for (t in sort(unique(time[event == 1]))) {
    at <- time >= t; n <- sum(at); d <- sum(time == t & event == 1)
    ng <- tabulate(group[at], G); dg <- tabulate(group[time == t & event == 1], G)
    w <- S^rho * (1 - S)^gamma
    s <- s + w * (d * ng / n - dg)
    if (n > 1) V <- V + w^2 * d * (n - d) / (n - 1) * (diag(ng / n, G) - outer(ng / n, ng / n))
    S <- S * (1 - d / n)
  }
  k <- 1:(G - 1)
  chi <- drop(t(s[k]) %*% solve(V[k, k], s[k]))
  c(U = sum(scores * s), var = drop(t(scores) %*% V %*% scores), chi = chi)
}

l <- survival::lung
l <- l[!is.na(l$ph.ecog), ]
l$eg <- ordered(l$ph.ecog)
for (p in list(c(0, 1), c(1, 1), c(0.5, 2))) {
  r <- fh_trend(l$time, as.integer(l$status == 2), l$ph.ecog + 1, 0:3, p[1], p[2])
  ct <- logrank_test(Surv(time, status == 2) ~ eg, data = l, type = "Fleming-Harrington",
                     rho = p[1], gamma = p[2], scores = list(eg = 0:3))
  cat(sprintf("FH(%g,%g): U %.17g  var %.17g  chi-square %.17g  coin's linear - expectation %.17g\n",
              p[1], p[2], r[["U"]], r[["var"]], r[["chi"]], statistic(ct, "linear") - expectation(ct)))
}
