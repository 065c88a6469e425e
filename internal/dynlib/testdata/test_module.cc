// A module for the loader's tests.
extern "C" __attribute__((visibility("default"))) int dynlib_test_answer() { return 42; }
