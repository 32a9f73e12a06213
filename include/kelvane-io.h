/* Host I/O table: an HTTP-like request function that the host offers the library,
 * and the percent-encoding helper used to build locators. Plain C.
 * Threads: a table given to a session may be called from several of that session's
 * threads at once (each thread's calls post on their own), so http_post and free_buf
 * must be safe to call concurrently; the library's own tables (kvnfsc_io_socket,
 * kvnfsc_io_fake) are. */
#ifndef KELVANE_IO_H
#define KELVANE_IO_H

#include <stdlib.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct kelvane_io {
  void *ctx;
  /* Never called by the library; its own tables answer it with a failure. */
  int (*http_get)(void *ctx, const char *url, char **out_body, long *out_status, char **out_err);
  /* 0 when an exchange took place (status and body set); non-zero otherwise. */
  int (*http_post)(void *ctx, const char *url, const char *body, const char *content_type,
                   char **out_body, long *out_status, char **out_err);
  /* Gives back a body or error text handed out above; may be NULL. */
  void (*free_buf)(void *ctx, void *p);
} kelvane_io;

/* 1 for the RFC 3986 unreserved characters: ASCII letters, digits, "-", ".", "_", "~". */
static inline int kelvane_percent_keep(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

/* Percent-encodes every byte of s except the unreserved characters, as "%XX" with
 * uppercase hex digits. Returns a new heap string that the caller frees, or NULL when
 * memory runs out. */
static inline char *kelvane_percent_encode(const char *s) {
  static const char hex[] = "0123456789ABCDEF";
  const unsigned char *p;
  size_t len = 0;
  char *out, *o;
  for (p = (const unsigned char *)s; *p; p++)
    len += kelvane_percent_keep(*p) ? 1 : 3;
  out = (char *)malloc(len + 1);
  if (!out) return NULL;
  o = out;
  for (p = (const unsigned char *)s; *p; p++) {
    if (kelvane_percent_keep(*p)) {
      *o++ = (char)*p;
    } else {
      *o++ = '%';
      *o++ = hex[*p >> 4];
      *o++ = hex[*p & 15];
    }
  }
  *o = 0;
  return out;
}

#ifdef __cplusplus
}
#endif

#endif
