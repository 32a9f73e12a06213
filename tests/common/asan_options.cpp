// Built into every test program of a KV_SANITIZE build: ASan's defaults, before the
// ASAN_OPTIONS of the environment (which still win).
//
// intercept_tls_get_addr=0: the tests load the library with dlopen, so its thread_local
// records live in dynamic TLS blocks that glibc allocates with malloc. The sanitizer
// runtime of GCC 12 guesses a block's bounds from a glibc 2.19 header it expects 16 bytes
// before a block that starts 16 bytes into a page; an ASan chunk starting on a page
// boundary puts its user memory exactly there, the guess reads ASan's chunk header as
// bounds, and LeakSanitizer's tracer then faults at exit ("Tracer caught signal 11",
// reported as a failed test). Where the block lands depends only on earlier allocations
// (paths, environment), so it came and went with the checkout's path. Without the
// interception LeakSanitizer does not scan dynamic TLS; the library's thread records are
// freed by their destructors before the exit-time leak check.
extern "C" const char *__asan_default_options() { return "intercept_tls_get_addr=0"; }
