/* Compiles the host I/O header as C99 and calls its inline percent-encoder from C. */
#include "kelvane-io.h"

char *kv_percent_encode_from_c(const char *s);

char *kv_percent_encode_from_c(const char *s) {
  return kelvane_percent_encode(s);
}
