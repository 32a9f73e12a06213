/* Runtime-handler interface: a constant table describing one kind of media source,
 * whose operations run over the host's I/O table and answer with JSON text in the
 * host's buffer. Plain C99. */
#ifndef KVRCH_H
#define KVRCH_H

#include <stdint.h>

#include "kelvane-io.h"

#ifdef __cplusplus
extern "C" {
#endif

enum {
  KVRCH_OK = 0,
  KVRCH_E_AUTH = -1,
  KVRCH_E_NOTFOUND = -2,
  KVRCH_E_RATE = -3,
  KVRCH_E_NETWORK = -4,
  KVRCH_E_PROTOCOL = -5,
  KVRCH_E_NOTSUPPORTED = -6,
  KVRCH_E_REFUSED_WRITE = -7,
  KVRCH_E_CONFIG = -8,
  KVRCH_E_BUFFER = -9
};

/* Every operation writes its result (or an error object) into out only whole: the
 * text and its NUL when they fit into cap bytes, otherwise nothing. */
typedef struct kvrch_handler {
  const char *runtime_type;
  uint32_t caps;
  int (*validate)(const kelvane_io *io, const char *settings, char *out, int cap);
  int (*list)(const kelvane_io *io, const char *settings, const char *folder, char *out, int cap);
  /* The "url" is a locator; with "Encoding":"auto[:X]" it ends with charset=auto[:X], the
   * setting under which this library resolves its spellings back (see kvffa.h). */
  int (*stream_url)(const kelvane_io *io, const char *settings, const char *entry, char *out,
                    int cap);
  int (*download)(const kelvane_io *io, const char *settings, const char *arg, char *out, int cap);
} kvrch_handler;

/* The library's handler table; constant, the same address on every call. */
const kvrch_handler *kvrch_get(void);

#ifdef __cplusplus
}
#endif

#endif
