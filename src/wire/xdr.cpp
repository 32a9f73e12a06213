// XDR (RFC 4506) encoder appending to an nbuf and decoder reading a borrowed byte range
// in place; the decoder's sticky err tells malformed input (1) from an over-limit length (2).
#include "wire/wire.h"

namespace {
constexpr unsigned char kZeros[4] = {0, 0, 0, 0};

constexpr size_t pad_of(size_t count) {
  return (4 - count % 4) % 4;
}

void put_raw(xenc *e, const void *data, size_t count) {
  (void)nbuf_put(e->b, data, count);
}

size_t remaining(const xdec *d) {
  return d->off <= d->n ? d->n - d->off : 0;
}
} // namespace

void xe_u32(xenc *e, uint32_t v) {
  const unsigned char bytes[4] = {
      static_cast<unsigned char>(v >> 24), static_cast<unsigned char>(v >> 16),
      static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)};
  put_raw(e, bytes, 4);
}

void xe_u64(xenc *e, uint64_t v) {
  xe_u32(e, static_cast<uint32_t>(v >> 32));
  xe_u32(e, static_cast<uint32_t>(v));
}

// A padding append that fails takes the data back out, so a failed growth drops the whole item.
void xe_opaque_fixed(xenc *e, const void *data, size_t count) {
  size_t pad = pad_of(count);
  nbuf *b = e->b;
  if (nbuf_put(b, data, count) != 0) return;
  if (pad && nbuf_put(b, kZeros, pad) != 0) {
    b->n -= count;
    b->p[b->n] = 0;
  }
}

void xe_opaque(xenc *e, const void *data, size_t count) {
  xe_u32(e, static_cast<uint32_t>(count));
  xe_opaque_fixed(e, data, count);
}

void xe_string(xenc *e, const char *s) {
  size_t len = 0;
  while (s[len])
    ++len;
  xe_opaque(e, s, len);
}

void xd_init(xdec *d, const void *p, size_t n) {
  d->p = static_cast<const unsigned char *>(p);
  d->n = n;
  d->off = 0;
  d->err = 0;
}

int xd_ok(const xdec *d) {
  return d->err == 0;
}

uint32_t xd_u32(xdec *d) {
  if (d->err || remaining(d) < 4) {
    d->err = 1;
    return 0;
  }
  const unsigned char *q = d->p + d->off;
  d->off += 4;
  return static_cast<uint32_t>(q[0]) << 24 | static_cast<uint32_t>(q[1]) << 16 |
         static_cast<uint32_t>(q[2]) << 8 | q[3];
}

uint64_t xd_u64(xdec *d) {
  uint64_t hi = xd_u32(d);
  uint64_t lo = xd_u32(d);
  return hi << 32 | lo;
}

int xd_bool(xdec *d) {
  uint32_t v = xd_u32(d);
  if (v > 1) {
    d->err = 1;
    return 0;
  }
  return static_cast<int>(v);
}

// The bounds test for count data bytes plus padding, written so no sum can overflow.
static const unsigned char *take(xdec *d, size_t count) {
  size_t left = remaining(d);
  size_t pad = pad_of(count);
  if (count > left || pad > left - count) {
    d->err = 1;
    return nullptr;
  }
  const unsigned char *q = d->p + d->off;
  d->off += count + pad;
  return q;
}

const unsigned char *xd_opaque_fixed(xdec *d, size_t count) {
  if (d->err) return nullptr;
  return take(d, count);
}

const unsigned char *xd_opaque(xdec *d, size_t *len, size_t max) {
  uint32_t l = xd_u32(d);
  if (d->err) return nullptr;
  if (l > max) {
    d->err = 2;
    return nullptr;
  }
  *len = l;
  return take(d, l);
}
