// A shared object without a registration entry point.
extern "C" __attribute__((visibility("default"))) int zelk_test_not_a_plugin() {
  return 7;
}
