// A figure module of another version, for the tests of the program's check: it reports a
// version the program never has, and draws nothing.
extern "C" const char* sptrend_figure_module_version() { return "0.0.1-stale"; }
