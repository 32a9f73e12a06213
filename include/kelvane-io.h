/* Host I/O table: an HTTP-like request function that the host offers the library,
 * and the percent-encoding helper used to build locators. Plain C. */
#ifndef KELVANE_IO_H
#define KELVANE_IO_H

#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvane_io {
  void *ctx;
  /* Never called by the library; its own tables answer it with a failure. */
  int (*http_get)(void *ctx, const char *url, char **out_body, long *out_status,
                  char **out_err);
  /* 0 when an exchange took place (status and body set); non-zero otherwise. */
  int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                   char **out_body, long *out_status, char **out_err);
  /* Gives back a body or error text handed out above; may be NULL. */
  void (*free_buf)(void *ctx, void *p);
} kelvane_io;

#ifdef __cplusplus
}
#endif

#endif
