// File names between UTF-8 and the server's character set: charset names, UTF-8
// validation, lossless-or-U+FFFD decoding to UTF-8 and strict encoding from it, and the
// "auto" charsets that pick UTF-8, a fallback (or the detected charset) or Latin-1 for
// each name.
#include "wire/wire.h"

#include <stdlib.h>
#include <string.h>

#include <span>
#include <string_view>

namespace {

constexpr uint32_t kReplacement = 0xFFFD;
constexpr unsigned kTrails = 191;

struct Alias {
  std::string_view name;
  int id;
};

constexpr Alias kAliases[] = {
    {"utf8", CS_UTF8},       {"65001", CS_UTF8},    {"gbk", CS_GBK},
    {"gb2312", CS_GBK},      {"936", CS_GBK},       {"cp936", CS_GBK},
    {"gb18030", CS_GBK},     {"54936", CS_GBK},     {"big5", CS_BIG5},
    {"cp950", CS_BIG5},      {"950", CS_BIG5},      {"latin1", CS_LATIN1},
    {"iso88591", CS_LATIN1}, {"28591", CS_LATIN1},  {"windows1252", CS_LATIN1},
    {"1252", CS_LATIN1},     {"cp1252", CS_LATIN1}, {"ascii", CS_ASCII},
    {"usascii", CS_ASCII},   {"20127", CS_ASCII},
};

// Length of the well-formed UTF-8 sequence at s (at most `left` bytes), or 0 if there is none.
size_t utf8_seq_len(const unsigned char *s, size_t left) {
  unsigned char c = s[0];
  if (c == 0) return 0;
  if (c < 0x80) return 1;
  // Sequence length and the payload bits of the lead byte.
  size_t len = c <= 0xDF ? 2 : c <= 0xEF ? 3 : 4;
  if (c < 0xC2 || c > 0xF4) return 0;
  uint32_t cp = c & (0x7Fu >> len);
  if (len > left) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((s[i] & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (s[i] & 0x3Fu);
  }
  if (len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) return 0;
  if (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) return 0;
  return len;
}

// Reads one code point from text already checked by nx_utf8_valid.
uint32_t utf8_next(const unsigned char **s) {
  const unsigned char *q = *s;
  size_t len = q[0] < 0x80 ? 1 : q[0] <= 0xDF ? 2 : q[0] <= 0xEF ? 3 : 4;
  uint32_t cp = len == 1 ? q[0] : q[0] & (0x7Fu >> len);
  for (size_t i = 1; i < len; ++i)
    cp = cp << 6 | (q[i] & 0x3Fu);
  *s = q + len;
  return cp;
}

void put_cp(nbuf *b, uint32_t cp) {
  unsigned char u[3];
  size_t k;
  if (cp < 0x80) {
    u[0] = static_cast<unsigned char>(cp);
    k = 1;
  } else if (cp < 0x800) {
    u[0] = static_cast<unsigned char>(0xC0 | cp >> 6);
    u[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    k = 2;
  } else {
    u[0] = static_cast<unsigned char>(0xE0 | cp >> 12);
    u[1] = static_cast<unsigned char>(0x80 | (cp >> 6 & 0x3F));
    u[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    k = 3;
  }
  (void)nbuf_put(b, u, k);
}

const uint16_t *table_of(int cs) {
  return cs == CS_GBK ? nx_tab_gbk : nx_tab_big5;
}

// The character of the double-byte position at s (a byte from 0x80 up) and its length in
// bytes (1 or 2), or length 0 when it starts no character.
struct dbcs_char {
  uint32_t cp;
  size_t len;
};

dbcs_char dbcs_at(const unsigned char *s, size_t left, int cs) {
  unsigned char lead = s[0];
  if (cs == CS_GBK && lead == 0x80) return {0x20AC, 1};
  if (lead != 0x80 && lead != 0xFF && left >= 2 && s[1] >= 0x40 && s[1] <= 0xFE) {
    uint16_t cp = table_of(cs)[(lead - 0x81u) * kTrails + (s[1] - 0x40u)];
    if (cp) return {cp, 2};
  }
  return {kReplacement, 0};
}

// Decodes one double-byte position; returns the bytes consumed (1 or 2).
size_t decode_dbcs(nbuf *b, const unsigned char *s, size_t left, int cs) {
  dbcs_char c = dbcs_at(s, left, cs);
  put_cp(b, c.cp);
  return c.len ? c.len : 1;
}

// Code point of a cp1252 byte from 0x80 up; 0 for the five undefined ones.
uint32_t cp1252_cp(unsigned char c) {
  return c < 0xA0 ? nx_tab_cp1252[c - 0x80] : c;
}

// Decodes the character at s (left > 0 bytes remain); returns the bytes consumed. NUL
// and bytes that start no valid sequence become U+FFFD.
size_t decode_one(nbuf *b, const unsigned char *s, size_t left, int cs) {
  unsigned char c = s[0];
  if (c == 0) {
    put_cp(b, kReplacement);
    return 1;
  }
  if (c < 0x80) {
    (void)nbuf_put(b, &c, 1);
    return 1;
  }
  if (cs == CS_ASCII) {
    (void)nbuf_put(b, "?", 1);
    return 1;
  }
  if (cs == CS_LATIN1) {
    put_cp(b, c);
    return 1;
  }
  if (cs == CS_CP1252) {
    uint32_t cp = cp1252_cp(c);
    put_cp(b, cp ? cp : kReplacement);
    return 1;
  }
  if (cs == CS_GBK || cs == CS_BIG5) return decode_dbcs(b, s, left, cs);
  size_t len = utf8_seq_len(s, left);
  if (!len) {
    put_cp(b, kReplacement);
    return 1;
  }
  (void)nbuf_put(b, s, len);
  return len;
}

// Writes the server bytes of one code point from U+0080 up; false if it has none.
bool encode_wide(nbuf *b, uint32_t cp, int cs) {
  if (cs == CS_LATIN1 && cp < 0x100) {
    auto c = static_cast<unsigned char>(cp);
    (void)nbuf_put(b, &c, 1);
    return true;
  }
  if (cs == CS_CP1252) {
    for (unsigned i = 0; i < 32; ++i) {
      if (nx_tab_cp1252[i] == cp) {
        auto c = static_cast<unsigned char>(0x80 + i);
        (void)nbuf_put(b, &c, 1);
        return true;
      }
    }
    if (cp < 0xA0 || cp > 0xFF) return false;
    auto c = static_cast<unsigned char>(cp);
    (void)nbuf_put(b, &c, 1);
    return true;
  }
  if (cs == CS_GBK && cp == 0x20AC) {
    const unsigned char euro = 0x80;
    (void)nbuf_put(b, &euro, 1);
    return true;
  }
  if ((cs != CS_GBK && cs != CS_BIG5) || cp > 0xFFFF) return false;
  const uint16_t *tab = table_of(cs);
  for (size_t i = 0; i < NX_DBCS_ENTRIES; ++i) {
    if (tab[i] == cp) {
      const unsigned char pair[2] = {static_cast<unsigned char>(0x81 + i / kTrails),
                                     static_cast<unsigned char>(0x40 + i % kTrails)};
      (void)nbuf_put(b, pair, 2);
      return true;
    }
  }
  return false;
}

// 1 when the part s[0..n) decodes in the single charset cs without a replacement.
bool part_valid(const unsigned char *s, size_t n, int cs) {
  if (cs == CS_UTF8) return nx_utf8_valid(s, n);
  for (size_t i = 0; i < n;) {
    unsigned char c = s[i];
    if (c == 0) return false;
    if (c < 0x80) {
      i++;
      continue;
    }
    if (cs == CS_ASCII || (cs == CS_CP1252 && !cp1252_cp(c))) return false;
    if (cs == CS_GBK || cs == CS_BIG5) {
      size_t len = dbcs_at(s + i, n - i, cs).len;
      if (!len) return false;
      i += len;
    } else {
      i++;
    }
  }
  return true;
}

// The charset that "auto" decodes one "/"-free part with.
int auto_part_charset(const unsigned char *s, size_t n, int cs) {
  if (nx_utf8_valid(s, n)) return CS_UTF8;
  if (nx_cs_fallback(cs) == CS_DETECT) return nx_detect_part(s, n).cs;
  if (part_valid(s, n, nx_cs_fallback(cs))) return nx_cs_fallback(cs);
  return CS_LATIN1;
}

// A part of a plain "auto" name that reads one way only: UTF-8, or one plausible reading
// that no other as plausible contradicts.
bool detected_clearly(const unsigned char *s, size_t n) {
  if (nx_utf8_valid(s, n)) return true;
  const nx_detected d = nx_detect_part(s, n);
  return d.plausible && !d.tie;
}

// 1 when the part reads plausibly in the single charset cs.
bool part_plausible(const unsigned char *s, size_t n, int cs) {
  if (cs == CS_UTF8 || cs == CS_ASCII) return part_valid(s, n, cs);
  return nx_plausible(nx_read_part(s, n, cs));
}

// Calls f(part, length) for each "/"-separated part, the empty ones included; returns
// false as soon as f does.
template <typename F> bool each_part(const unsigned char *s, size_t n, F f) {
  for (size_t i = 0;;) {
    const void *slash = memchr(s + i, '/', n - i);
    size_t end = slash ? static_cast<size_t>(static_cast<const unsigned char *>(slash) - s) : n;
    if (!f(s + i, end - i)) return false;
    if (end == n) return true;
    i = end + 1;
  }
}

// The fallback named after "auto:" (already normalised); -1 when it is none.
int auto_fallback(std::string_view name) {
  if (name == "windows1252" || name == "1252" || name == "cp1252") return CS_CP1252;
  for (const Alias &a : kAliases)
    if (a.name == name)
      return a.id == CS_GBK || a.id == CS_BIG5 || a.id == CS_LATIN1 ? a.id : -1;
  return -1;
}

} // namespace

int nx_charset_id(const char *name) {
  if (!name || !*name) return CS_UTF8;
  char norm[32];
  size_t k = 0;
  for (const char *c = name; *c && k < 31; ++c) {
    if (*c == ' ' || *c == '-' || *c == '_') continue;
    norm[k++] = (*c >= 'A' && *c <= 'Z') ? static_cast<char>(*c - 'A' + 'a') : *c;
  }
  std::string_view text(norm, k);
  if (text == "auto") return CS_AUTO | CS_DETECT;
  if (text.starts_with("auto:")) {
    int fb = auto_fallback(text.substr(5));
    return fb < 0 ? -1 : CS_AUTO | fb;
  }
  for (const Alias &a : kAliases)
    if (a.name == text) return a.id;
  return -1;
}

int nx_utf8_valid(const void *bytes, size_t n) {
  const auto *s = static_cast<const unsigned char *>(bytes);
  for (size_t i = 0; i < n;) {
    size_t len = utf8_seq_len(s + i, n - i);
    if (!len) return 0;
    i += len;
  }
  return 1;
}

int nx_name_valid(const void *bytes, size_t n, int cs) {
  const auto *s = static_cast<const unsigned char *>(bytes);
  if (!nx_cs_auto(cs)) return part_valid(s, n, cs);
  if (nx_cs_fallback(cs) == CS_DETECT) return each_part(s, n, detected_clearly);
  return each_part(s, n, [cs](const unsigned char *p, size_t k) {
    return nx_utf8_valid(p, k) || part_valid(p, k, nx_cs_fallback(cs));
  });
}

int nx_name_plausible(const void *bytes, size_t n, int cs) {
  const auto *s = static_cast<const unsigned char *>(bytes);
  if (!nx_cs_auto(cs)) return part_plausible(s, n, cs);
  if (nx_cs_fallback(cs) == CS_DETECT) return each_part(s, n, detected_clearly);
  return each_part(s, n, [cs](const unsigned char *p, size_t k) {
    return nx_utf8_valid(p, k) || part_plausible(p, k, nx_cs_fallback(cs));
  });
}

char *nx_to_utf8(const void *bytes, size_t n, int cs) {
  const auto *s = static_cast<const unsigned char *>(bytes);
  nbuf_guard out;
  (void)nbuf_put(&out.b, nullptr, 0);
  if ((cs == CS_UTF8 || nx_cs_auto(cs)) && nx_utf8_valid(s, n)) {
    // Valid UTF-8 is its own text in both (each part is valid UTF-8 too): one copy, so
    // a folder of ASCII names costs "auto" what it costs UTF-8.
    (void)nbuf_put(&out.b, s, n);
  } else if (nx_cs_auto(cs)) {
    (void)each_part(s, n, [&out, cs, s](const unsigned char *p, size_t k) {
      if (p != s) (void)nbuf_put(&out.b, "/", 1);
      int part_cs = auto_part_charset(p, k, cs);
      for (size_t i = 0; i < k;)
        i += decode_one(&out.b, p + i, k - i, part_cs);
      return true;
    });
  } else {
    for (size_t i = 0; i < n;)
      i += decode_one(&out.b, s + i, n - i, cs);
  }
  if (out.b.oom) return nullptr;
  return reinterpret_cast<char *>(out.release());
}

char *nx_from_utf8(const char *s, int cs, size_t *outn) {
  if (!s) return nullptr;
  size_t n = strlen(s);
  nbuf_guard out;
  (void)nbuf_put(&out.b, nullptr, 0);
  if (!nx_utf8_valid(s, n)) return nullptr;
  if (cs == CS_UTF8 || nx_cs_auto(cs)) {
    (void)nbuf_put(&out.b, s, n);
  } else {
    const auto *q = reinterpret_cast<const unsigned char *>(s);
    const auto *end = q + n;
    while (q < end) {
      uint32_t cp = utf8_next(&q);
      if (cp < 0x80) {
        auto c = static_cast<unsigned char>(cp);
        (void)nbuf_put(&out.b, &c, 1);
      } else if (!encode_wide(&out.b, cp, cs)) {
        return nullptr;
      }
    }
  }
  if (out.b.oom) return nullptr;
  if (outn) *outn = out.b.n;
  return reinterpret_cast<char *>(out.release());
}

int nx_auto_spellings(const char *text, int cs, nx_spellings *out) {
  *out = nx_spellings{};
  if (!text || !nx_utf8_valid(text, strlen(text))) return 0;
  const int detect[] = {CS_UTF8, CS_GBK, CS_BIG5, CS_CP1252, CS_LATIN1};
  const int fallback[] = {CS_UTF8, nx_cs_fallback(cs), CS_LATIN1};
  const bool detecting = nx_cs_fallback(cs) == CS_DETECT;
  const std::span<const int> order = detecting ? std::span<const int>(detect) : fallback;
  for (int c : order) {
    size_t n = 0;
    heap_guard<char> b{nx_from_utf8(text, c, &n)};
    if (!b.p) {
      // Valid UTF-8 always has its UTF-8 bytes, so that failure is memory. For the other
      // charsets it usually means the text has no spelling there.
      if (c != CS_UTF8) continue;
      nx_spellings_free(out);
      return -1;
    }
    bool seen = false;
    for (int i = 0; i < out->count; ++i)
      seen = seen || (out->n[i] == n && memcmp(out->b[i], b.p, n) == 0);
    if (seen) continue;
    // Plain "auto" before detection showed every name that is not UTF-8 as Latin-1: that
    // spelling is tried even where detection now reads the bytes otherwise, so the
    // bookmarks of those sessions still lead to their names.
    if (!detecting || c != CS_LATIN1) {
      heap_guard<char> back{nx_to_utf8(b.p, n, cs)};
      if (!back.p) {
        nx_spellings_free(out);
        return -1;
      }
      if (strcmp(back.p, text) != 0) continue;
    }
    out->b[out->count] = b.release();
    out->n[out->count] = n;
    out->count++;
  }
  return 0;
}

void nx_spellings_free(nx_spellings *sp) {
  for (int i = 0; i < sp->count; ++i)
    free(sp->b[i]);
  *sp = nx_spellings{};
}
