library(testthat)
library(sptrend)
test_check("sptrend")
