\name{km_table}
\alias{km_table}
\title{The Kaplan-Meier table of each group}
\description{
The Kaplan-Meier estimate of each group at each distinct time, with its Greenwood standard
error and pointwise 95\% limits on the log-minus-log scale: the command line's \code{--km}
table.
}
\usage{
km_table(formula, data)
}
\arguments{
\item{formula}{\code{Surv(time, status) ~ group}, as for \code{\link{trend_test}} (without
strata).}
\item{data}{a data frame; rows with a missing value are dropped.}
}
\value{
A data frame with the columns group, time, n_risk, n_event, n_censor, survival, std_err, lower
and upper, one row per group and distinct time, the groups in trend order.
}
\examples{
library(survival)
head(km_table(Surv(time, status) ~ sex, data = lung))
}
