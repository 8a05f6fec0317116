// A real shared library for the loader tests to open with LoadLibraryExW.

extern "C" __attribute__((visibility("default"))) int winsim_test_plugin_answer() {
  return 42;
}
