// The terms of a transport operation (its deadline and failure text) and the monotonic
// clock every deadline is measured on.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <time.h>

#include <algorithm>

#include "transport/transport.h"

void nx_xfer_err(nx_xfer *x, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(x->err, sizeof x->err, fmt, ap);
  va_end(ap);
}

int64_t nx_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

nx_xfer nx_xfer_to(const char *host, int port, int udp, int timeout_ms) {
  nx_xfer x{};
  x.host = host;
  x.port = port;
  x.udp = udp;
  x.deadline_ms = nx_now_ms() + timeout_ms;
  return x;
}

int nx_xfer_left_ms(const nx_xfer *x) {
  return static_cast<int>(std::clamp<int64_t>(x->deadline_ms - nx_now_ms(), 0, INT32_MAX));
}
