#include <gtest/gtest.h>
#include "numeric/numerical_kernels.h"
TEST(Placeholder, Builds) { EXPECT_EQ(sptrend::sign_transfer(2.0, -0.0), 2.0); }
