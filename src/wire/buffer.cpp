// Growable byte buffer with a reserved terminator byte and a sticky out-of-memory flag,
// and the heap string copies used across the library.
#include "wire/wire.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

void nbuf_init(nbuf *b) {
  *b = nbuf{};
}

void nbuf_free(nbuf *b) {
  free(b->p);
  *b = nbuf{};
}

int nbuf_reserve(nbuf *b, size_t need) {
  if (b->oom) return -1;
  if (need <= b->cap) return 0;
  size_t cap = b->cap ? b->cap : 256;
  while (cap < need) {
    // Doubling past the largest signed size means the request can never be met.
    if (cap > static_cast<size_t>(PTRDIFF_MAX) / 2) {
      b->oom = 1;
      return -1;
    }
    cap *= 2;
  }
  auto *p = static_cast<unsigned char *>(realloc(b->p, cap));
  if (!p) {
    b->oom = 1;
    return -1;
  }
  b->p = p;
  b->cap = cap;
  return 0;
}

int nbuf_reserve_exact(nbuf *b, size_t need) {
  if (b->oom) return -1;
  if (need <= b->cap) return 0;
  auto *p = static_cast<unsigned char *>(realloc(b->p, need));
  if (!p) {
    b->oom = 1;
    return -1;
  }
  b->p = p;
  b->cap = need;
  return 0;
}

// Makes room for k more bytes plus the terminator; on failure the old storage stays.
static bool grow(nbuf *b, size_t k) {
  if (b->oom) return false;
  if (k > SIZE_MAX - 1 - b->n) {
    b->oom = 1;
    return false;
  }
  return nbuf_reserve(b, b->n + k + 1) == 0;
}

int nbuf_put(nbuf *b, const void *data, size_t k) {
  if (!grow(b, k)) return -1;
  if (k) memcpy(b->p + b->n, data, k);
  b->n += k;
  b->p[b->n] = 0;
  return 0;
}

int nbuf_puts(nbuf *b, const char *s) {
  return nbuf_put(b, s, strlen(s));
}

char *nx_strdup(const char *s) {
  if (!s) return nullptr;
  return nx_strndup(s, strlen(s));
}

char *nx_strndup(const char *s, size_t n) {
  if (n == SIZE_MAX) return nullptr;
  auto *r = static_cast<char *>(malloc(n + 1));
  if (!r) return nullptr;
  if (n) memcpy(r, s, n);
  r[n] = 0;
  return r;
}
