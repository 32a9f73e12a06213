// Base64 (RFC 4648): encoding with the standard alphabet and padding, decoding that
// accepts the standard and URL-safe alphabets, skips padding and line breaks anywhere.
#include "wire/wire.h"

#include <stdint.h>
#include <stdlib.h>

namespace {
// Indexed by a sextet, 0 to 63; value_of is the inverse and must change with it.
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Sextet value of a character; -1 skip, -2 invalid.
constexpr int kSkip = -1, kBad = -2;
constexpr int value_of(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+' || c == '-') return 62;
  if (c == '/' || c == '_') return 63;
  if (c == '\n' || c == '\r' || c == ' ' || c == '=') return kSkip;
  return kBad;
}
} // namespace

// Returns a NUL-terminated string from malloc, which the caller frees, or NULL when memory runs
// out; zero bytes give "".
char *nx_b64enc(const void *data, size_t count) {
  // Keeps the size computed below, terminator included, from wrapping around SIZE_MAX.
  if (count > (SIZE_MAX - 1) / 4 * 3 - 2) return nullptr;
  auto *out = static_cast<char *>(malloc((count + 2) / 3 * 4 + 1));
  if (!out) return nullptr;
  const auto *in = static_cast<const unsigned char *>(data);
  char *o = out;
  size_t i = 0;
  for (; i + 3 <= count; i += 3) {
    uint32_t v =
        static_cast<uint32_t>(in[i]) << 16 | static_cast<uint32_t>(in[i + 1]) << 8 | in[i + 2];
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = kAlphabet[v >> 6 & 63];
    *o++ = kAlphabet[v & 63];
  }
  // One or two bytes remain, padded with zero bits: the single byte 0x4D gives sextets 19 and 16,
  // so "TQ==".
  if (size_t rest = count - i) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (rest == 2) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    *o++ = kAlphabet[v >> 18];
    *o++ = kAlphabet[v >> 12 & 63];
    *o++ = rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    *o++ = '=';
  }
  *o = 0;
  return out;
}

// Appends to out; on -1 the bytes decoded before the failure stay there.
int nx_b64dec(const char *s, nbuf *out) {
  uint32_t acc = 0;
  unsigned pending = 0;
  for (const auto *c = reinterpret_cast<const unsigned char *>(s); *c; ++c) {
    int v = value_of(*c);
    if (v == kSkip) continue;
    if (v == kBad) return -1;
    acc = acc << 6 | static_cast<uint32_t>(v);
    // pending counts the bits not yet output: 0, 2, 4 or 6. Below 2, a new sextet cannot complete
    // a byte.
    if (pending < 2) {
      pending += 6;
      continue;
    }
    pending -= 2;
    // For "TW", 19 << 6 | 22 is 1238, and 1238 >> 4 is 77, "M"; the cast drops older bits.
    auto byte = static_cast<unsigned char>(acc >> pending);
    if (nbuf_put(out, &byte, 1) != 0) return -1;
  }
  // Leftover bits are dropped unchecked.
  return 0;
}
