\name{trend_test}
\alias{trend_test}
\alias{print.sptrend}
\alias{as.data.frame.sptrend}
\title{Trend tests for survival across ordered groups}
\description{
Weighted log-rank tests of a trend across ordered groups, for the log-rank (Lrk),
Peto-Prentice (Gwl), Gehan (Ghn), Tarone-Ware (Twr) and Harrington-Fleming (Hrf) weights and
any Fleming-Harrington weights asked for, each with its normal and saddlepoint p-values, the
chi-square test of equal groups and, when asked for or quick, exact or Monte Carlo permutation
p-values. The numbers are those of the \code{sptrend} command line on the same rows.
}
\usage{
trend_test(formula, data, scores = NULL, fh = NULL, exact = "auto", permutations = 0,
           seed = NULL, threads = NULL)
\method{print}{sptrend}(x, ...)
\method{as.data.frame}{sptrend}(x, row.names = NULL, optional = FALSE, ...)
}
\arguments{
\item{formula}{\code{Surv(time, status) ~ group}, with an optional \code{+ strata(x)} term, as
\code{survdiff} takes it. The group is a factor (its levels in order are the trend order), a
number (ascending) or logical (\code{FALSE} before \code{TRUE}); a character column is an error.
The status is read by \code{Surv}: 0/1, 1/2, \code{TRUE}/\code{FALSE} or a condition such as
\code{status == "dead"}.}
\item{data}{a data frame. Rows with a missing time, status, group or stratum are dropped and
counted.}
\item{scores}{\code{NULL} or \code{"equal"} (0, 1, ..., G - 1 in group order), \code{"values"}
(the numeric groups' own values) or a numeric vector of one score per group.}
\item{fh}{Fleming-Harrington weights \eqn{S(t-)^\rho (1 - S(t-))^\gamma}: a pair
\code{c(rho, gamma)}, a list of pairs, or texts \code{"rho,gamma"}.}
\item{exact}{\code{"auto"} (the exact permutation p-values when their estimate is under a
second), \code{TRUE} (always) or \code{FALSE} (never).}
\item{permutations}{the random arrangements of a Monte Carlo permutation p-value; 0 for none.
An interrupt (Ctrl-C) stops a long run.}
\item{seed}{the Monte Carlo seed; \code{NULL} takes the command line's default.}
\item{threads}{the threads to use; \code{NULL} for all of the machine's. The results do not
depend on them.}
\item{x}{an object of class \code{"sptrend"}.}
\item{row.names, optional, ...}{as for \code{as.data.frame}; ignored by \code{print}.}
}
\value{
An object of class \code{"sptrend"}, a list with \code{schemes} (also given by
\code{as.data.frame}: one row per scheme, the command line's JSON keys as column names),
\code{groups} (the group table: label, score, n, events, observed, expected, O/E,
(O - E)^2/V and the median survival with its 95\% limits), \code{strata} (stratified only: each
stratum's rows, events, groups present and statistics), \code{notes}, \code{text} (the text
output, which \code{print} shows), \code{rows_read}, \code{rows_used}, \code{rows_dropped},
\code{status_coding} and \code{call}.
}
\seealso{\code{\link{km_table}}, \code{\link[survival]{survdiff}}}
\examples{
library(survival)
fit <- trend_test(Surv(time, status) ~ ph.ecog, data = lung, threads = 1)
fit
as.data.frame(fit)[, c("name", "U", "z", "saddlepoint_p")]
}
