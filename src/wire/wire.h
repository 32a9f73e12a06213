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
// The same without doubling: for storage whose final size is known (a reply record whose
// length arrived), so that a large one does not take up to twice its size.
[[nodiscard]] int nbuf_reserve_exact(nbuf *b, size_t need);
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

// Growable arrays of plain records in C-allocated blocks (freed with free).
// Resizes v to `count` elements (a NULL v is allocated); false, with v as it was, when
// memory runs out or the size does not fit.
template <typename T> [[nodiscard]] bool nx_resize(T *&v, size_t count) {
  if (count == 0) {
    free(v);
    v = nullptr;
    return true;
  }
  // NOLINTBEGIN(bugprone-sizeof-expression): the elements may themselves be pointers
  if (count > SIZE_MAX / sizeof(T)) return false;
  void *p = realloc(v, count * sizeof(T));
  // NOLINTEND(bugprone-sizeof-expression)
  if (!p) return false;
  v = static_cast<T *>(p);
  return true;
}
// Room for one element after the n that v holds in cap slots, doubling from `first`.
template <typename T, typename N> [[nodiscard]] bool nx_room(T *&v, N n, N &cap, N first) {
  if (v && n < cap) return true;
  const N c = cap ? cap * 2 : first;
  if (c <= cap || !nx_resize(v, static_cast<size_t>(c))) return false;
  cap = c;
  return true;
}
// The same for an array that keeps only its count: its capacity is the count rounded
// up to a power of two, at least 4.
template <typename T, typename N> [[nodiscard]] bool nx_room(T *&v, N n) {
  const auto k = static_cast<size_t>(n);
  if (v && k != 0 && (k < 4 || (k & (k - 1)) != 0)) return true;
  size_t c = 4;
  while (c <= k)
    c *= 2;
  return nx_resize(v, c);
}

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

// Windows code page 1252 is only ever read in "auto" sessions: the plain names cp1252,
// windows-1252 and 1252 keep meaning Latin-1. Its bytes 0x80-0x9F (0 = undefined).
constexpr int CS_CP1252 = 5;
extern const uint16_t nx_tab_cp1252[32];

// "auto:X" is CS_AUTO | X (CS_GBK, CS_BIG5, CS_LATIN1 or CS_CP1252): each "/"-separated
// part that is valid UTF-8 is UTF-8, any other is decoded with X, and one that fails X too,
// as Latin-1. Plain "auto" is CS_AUTO | CS_DETECT: a part that is not UTF-8 is read with
// whichever of GBK, Big5 and Windows-1252 reads it most plausibly (nx_detect_part), as
// Latin-1 when none does. Encoding gives the UTF-8 bytes.
constexpr int CS_AUTO = 0x10;
constexpr int CS_DETECT = 6;
constexpr bool nx_cs_auto(int cs) {
  return (cs & CS_AUTO) != 0;
}
constexpr int nx_cs_fallback(int cs) {
  return cs & ~CS_AUTO;
}

// Costs in half bits of each double-byte pair's character in a name written in GBK or
// Big5 (0 = no character), generated from the Unihan data (plaustab.cpp).
extern const uint8_t nx_plaus_gbk[NX_DBCS_ENTRIES];
extern const uint8_t nx_plaus_big5[NX_DBCS_ENTRIES];

// One reading of a "/"-free part in GBK, Big5, Windows-1252 or Latin-1: valid when every
// byte decodes; cost, about -2 log2 of how likely its characters from U+0080 up are in a
// name of that script (ASCII costs nothing); budget, what random bytes would cost (8 bits
// for each byte those characters take). A reading is plausible when valid and its cost is
// at most its budget and 4 bits more (a short name of rare characters still reads).
constexpr int NX_PLAUSIBLE_PER_BYTE = 16;
constexpr int NX_PLAUSIBLE_SLACK = 8;
struct nx_reading {
  int cs;
  int cost;
  int budget;
  int valid;
};
nx_reading nx_read_part(const void *bytes, size_t n, int cs);
constexpr bool nx_plausible(const nx_reading &r) {
  return r.valid && r.cost <= r.budget + NX_PLAUSIBLE_SLACK;
}
// The charset plain "auto" reads a part that is not UTF-8 with: the plausible reading of
// least cost among GBK, Big5 and Windows-1252 (ties to that order), else Latin-1
// (plausible 0). tie: another plausible reading costs as much and gives another text.
struct nx_detected {
  int cs;
  int tie;
  int plausible;
};
nx_detected nx_detect_part(const void *bytes, size_t n);

int nx_charset_id(const char *name);
int nx_utf8_valid(const void *bytes, size_t n);
char *nx_to_utf8(const void *bytes, size_t n, int cs);
char *nx_from_utf8(const char *s, int cs, size_t *outn);
// 1 when every byte of the name decodes in cs without a replacement character (no NUL,
// no byte that starts nothing); in "auto:X", when each part is UTF-8 or valid in X; in
// plain "auto", when each part is UTF-8 or has one plausible reading, no tie.
int nx_name_valid(const void *bytes, size_t n, int cs);
// 1 when the name reads plausibly in cs: UTF-8 and ASCII when valid; GBK, Big5, Latin-1
// and Windows-1252 when valid and plausible; "auto:X" when each part is UTF-8 or
// plausible in X; plain "auto" as nx_name_valid.
int nx_name_plausible(const void *bytes, size_t n, int cs);

// The byte spellings that decode to one UTF-8 text in an "auto" session, in the order a
// lookup tries them: the UTF-8 bytes, then for "auto:X" X's and Latin-1's, for plain
// "auto" GBK's, Big5's, Windows-1252's and Latin-1's; each only when it differs from the
// earlier ones and decodes back to the same text (in plain "auto" the Latin-1 one even
// when it does not: plain "auto" before detection handed such spellings out).
constexpr int NX_MAX_SPELLINGS = 5;
struct nx_spellings {
  char *b[NX_MAX_SPELLINGS];
  size_t n[NX_MAX_SPELLINGS];
  int count;
};
// 0, or -1 when memory ran out (nothing is then held). Text that is not valid UTF-8 has
// no spelling (count 0).
[[nodiscard]] int nx_auto_spellings(const char *text, int cs, nx_spellings *out);
void nx_spellings_free(nx_spellings *sp);
