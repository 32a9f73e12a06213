// Wire encoding and text: the growable byte buffer, the XDR encoder and decoder,
// base64, and file-name conversion between UTF-8 and the server's character set.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

// Growable byte buffer, always NUL-terminated after the first append; `oom` is sticky.
struct nbuf {
  unsigned char *p;
  size_t n;
  size_t cap;
  int oom;
};

void nbuf_init(nbuf *b);
void nbuf_free(nbuf *b);
// Makes b->cap at least `need` (doubling from 256), keeping the bytes stored so far;
// 0, or -1 with `oom` set when growth failed (the old storage stays).
[[nodiscard]] int nbuf_reserve(nbuf *b, size_t need);
[[nodiscard]] int nbuf_put(nbuf *b, const void *data, size_t k);
[[nodiscard]] int nbuf_puts(nbuf *b, const char *s);

// Owns one nbuf for a scope: every exit path frees it unless release() handed it out.
struct nbuf_guard {
  nbuf b;
  nbuf_guard() { nbuf_init(&b); }
  ~nbuf_guard() { nbuf_free(&b); }
  nbuf_guard(const nbuf_guard &) = delete;
  nbuf_guard &operator=(const nbuf_guard &) = delete;
  // Hands the storage to the caller and leaves the buffer empty.
  unsigned char *release() {
    unsigned char *p = b.p;
    nbuf_init(&b);
    return p;
  }
};

// Owns one heap block (malloc family) for a scope unless released.
template <typename T> struct heap_guard {
  T *p = nullptr;
  heap_guard() = default;
  explicit heap_guard(T *q) : p(q) {}
  ~heap_guard() { free(p); }
  heap_guard(const heap_guard &) = delete;
  heap_guard &operator=(const heap_guard &) = delete;
  T *release() {
    T *r = p;
    p = nullptr;
    return r;
  }
};

char *nx_strdup(const char *s);
char *nx_strndup(const char *s, size_t n);

// XDR encoder: all state, failure included, lives in the buffer.
struct xenc {
  nbuf *b;
};

void xe_u32(xenc *e, uint32_t v);
void xe_u64(xenc *e, uint64_t v);
void xe_opaque_fixed(xenc *e, const void *data, size_t count);
void xe_opaque(xenc *e, const void *data, size_t count);
void xe_string(xenc *e, const char *s);

// XDR decoder reading in place. err: 0 ok, 1 malformed or truncated, 2 length over limit.
struct xdec {
  const unsigned char *p;
  size_t n;
  size_t off;
  int err;
};

void xd_init(xdec *d, const void *p, size_t n);
int xd_ok(const xdec *d);
uint32_t xd_u32(xdec *d);
uint64_t xd_u64(xdec *d);
int xd_bool(xdec *d);
const unsigned char *xd_opaque_fixed(xdec *d, size_t count);
const unsigned char *xd_opaque(xdec *d, size_t *len, size_t max);

char *nx_b64enc(const void *data, size_t count);
[[nodiscard]] int nx_b64dec(const char *s, nbuf *out);

// Character sets of names on the server.
enum { CS_UTF8 = 0, CS_GBK = 1, CS_BIG5 = 2, CS_LATIN1 = 3, CS_ASCII = 4 };

// Double-byte tables: index (lead - 0x81) * 191 + (trail - 0x40); 0 = no character.
constexpr size_t NX_DBCS_ENTRIES = size_t{126} * 191;
extern const uint16_t nx_tab_gbk[NX_DBCS_ENTRIES];
extern const uint16_t nx_tab_big5[NX_DBCS_ENTRIES];

int nx_charset_id(const char *name);
int nx_utf8_valid(const void *bytes, size_t n);
char *nx_to_utf8(const void *bytes, size_t n, int cs);
char *nx_from_utf8(const char *s, int cs, size_t *outn);
