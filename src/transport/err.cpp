// The transports' failure messages: one formatted text per transport record.
#include <stdarg.h>
#include <stdio.h>

#include "transport/transport.h"

void nx_tx_set_err(nx_tx *t, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(t->err, sizeof t->err, fmt, ap);
  va_end(ap);
}
