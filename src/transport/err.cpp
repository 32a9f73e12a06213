// The transports' failure messages, one formatted text per transport record, and the
// monotonic clock their deadlines are measured on.
#include <stdarg.h>
#include <stdio.h>
#include <time.h>

#include "transport/transport.h"

void nx_tx_set_err(nx_tx *t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t->err, sizeof t->err, fmt, ap);
  va_end(ap);
}

int64_t nx_now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}
