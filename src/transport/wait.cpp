// What the waits of the library share: the host's cancel flag
// (every wait looks at it at least every NX_CANCEL_SLICE_MS and ends once it is
// non-zero), and the exchange the core is carrying on this thread.
#include <time.h>

#include "transport/transport.h"

namespace {
const volatile int *g_cancel = nullptr; // installed by the host; NULL: no flag
thread_local const nx_exchange *g_exchange = nullptr;
} // namespace

const nx_exchange *nx_exchange_set(const nx_exchange *x) {
  const nx_exchange *prev = g_exchange;
  g_exchange = x;
  return prev;
}

const nx_exchange *nx_exchange_now() {
  return g_exchange;
}

void nx_set_cancel(const volatile int *flag) {
  g_cancel = flag;
}

bool nx_cancelled() {
  return g_cancel && *g_cancel != 0;
}

int nx_wait_slice(int ms) {
  return g_cancel && ms > NX_CANCEL_SLICE_MS ? NX_CANCEL_SLICE_MS : ms;
}

bool nx_pause_ms(int ms) {
  while (ms > 0 && !nx_cancelled()) {
    const int step = nx_wait_slice(ms);
    timespec ts{};
    ts.tv_sec = step / 1000;
    ts.tv_nsec = static_cast<long>(step % 1000) * 1000000L;
    nanosleep(&ts, nullptr); // an interrupted step counts as done
    ms -= step;
  }
  return !nx_cancelled();
}
