// This test program's nx_sleep_ms: it records the requested delay instead of sleeping,
// so busy back-off runs instantly and its schedule can be checked. Being defined here,
// the library's own sleep (alone in src/client/sleep.cpp) is never linked in.
#include "client/test_support.h"

namespace kvtest {
std::vector<int> &sleeps() {
  static std::vector<int> v;
  return v;
}
} // namespace kvtest

void nx_sleep_ms(int ms) {
  kvtest::sleeps().push_back(ms);
}
