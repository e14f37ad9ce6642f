// Leak reports that the sanitizer builds of the test binaries ignore. One definition serves a whole
// test binary; add further entries here rather than defining the hook again.
//
// GLib keeps its outgrown quark tables on purpose (they are read without a lock), so every
// process that initialises GStreamer "leaks" them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\n";
}
