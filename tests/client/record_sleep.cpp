// The back-off sleep of this test program's sessions: it records the requested delay
// instead of sleeping, so busy back-off runs instantly and its schedule can be checked.
#include "client/test_support.h"

namespace kvtest {

std::vector<int> &sleeps() {
  static std::vector<int> v;
  return v;
}

void record_sleep(int ms) {
  sleeps().push_back(ms);
}

} // namespace kvtest
