#include "console/run_driver.h"

int main() { return sptrend::run(); }
