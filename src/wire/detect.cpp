// Plain "auto": which of GBK, Big5 and Windows-1252 reads a name that is not UTF-8 the
// way its writer meant. Each reading gets a cost, about -log2 of how likely its text is
// as a name in that script (half bits, integers); the cheapest plausible one wins.
#include "wire/wire.h"

#include <string.h>

#include <string_view>

namespace {

constexpr unsigned kTrails = 191;

// Half-bit costs of the Latin readings. An accented letter among letters is cheap (names
// in French, German, Spanish and the Nordic languages are full of them), the Windows-1252
// quotes, dashes, euro sign and ellipsis a little dearer; other symbols dearer still, a
// C1 control code dearer than random bytes.
constexpr int kLatinLetter = 10;
constexpr int kLatinNextToHigh = 8; // for each neighbour that is also a byte from 0x80 up
constexpr int kLatinAlone = 8;      // a letter with no letter beside it
constexpr int kLatinUpperAfterLower = 10;
constexpr int kLatinPunct = 12;
constexpr int kLatinCommonSymbol = 18;
constexpr int kLatinSymbol = 24;
constexpr int kLatinControl = 48;
// Double-byte readings: the table's cost per character, more for one wedged into a Latin
// word, and the euro sign that GBK keeps at 0x80.
constexpr int kDbcsInsideWord = 12;
constexpr int kGbkEuro = 24;

bool ascii_letter(unsigned char c) {
  return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// Latin capitals and small letters, Windows-1252's Š Œ Ž Ÿ š œ ž among them.
bool latin_upper(uint32_t cp) {
  return (cp >= 0xC0 && cp <= 0xDE && cp != 0xD7) || cp == 0x160 || cp == 0x152 || cp == 0x17D ||
         cp == 0x178;
}

bool latin_lower(uint32_t cp) {
  return (cp >= 0xDF && cp <= 0xFF && cp != 0xF7) || cp == 0x161 || cp == 0x153 || cp == 0x17E;
}

// The code point of byte c in the Latin reading cs; 0 when the byte is undefined there.
uint32_t latin_cp(unsigned char c, int cs) {
  if (cs == CS_CP1252 && c >= 0x80 && c < 0xA0) return nx_tab_cp1252[c - 0x80];
  return c;
}

// Whether s[i] is a letter in the reading cs; i past either end (i - 1 from 0 wraps) is not.
bool letter_at(const unsigned char *s, size_t n, size_t i, int cs) {
  if (i >= n) return false;
  if (s[i] < 0x80) return ascii_letter(s[i]);
  uint32_t cp = latin_cp(s[i], cs);
  return latin_upper(cp) || latin_lower(cp);
}

bool lower_at(const unsigned char *s, size_t i, int cs) {
  if (s[i] < 0x80) return s[i] >= 'a' && s[i] <= 'z';
  return latin_lower(latin_cp(s[i], cs));
}

// Quotes, dashes, ellipsis and euro sign; the Latin-1 symbols names often hold.
constexpr std::u16string_view kLatinPunctuation =
    u"\u2018\u2019\u201C\u201D\u201E\u2013\u2014\u2026\u20AC";
constexpr std::u16string_view kLatinCommonSymbols = u"«»¿¡°©®·ªº²³£¥¢§½¼¾±";

int latin_symbol_cost(uint32_t cp) {
  const auto c = static_cast<char16_t>(cp);
  if (kLatinPunctuation.find(c) != std::u16string_view::npos) return kLatinPunct;
  if (kLatinCommonSymbols.find(c) != std::u16string_view::npos) return kLatinCommonSymbol;
  return kLatinSymbol;
}

// Cost of the byte at i (from 0x80 up) in the Latin reading cs, or -1 when undefined.
int latin_byte_cost(const unsigned char *s, size_t n, size_t i, int cs) {
  const uint32_t cp = latin_cp(s[i], cs);
  if (cp == 0) return -1;
  if (cp >= 0x80 && cp < 0xA0) return kLatinControl;
  const bool left_high = i > 0 && s[i - 1] >= 0x80;
  const bool right_high = i + 1 < n && s[i + 1] >= 0x80;
  int cost = (left_high + right_high) * kLatinNextToHigh;
  if (!latin_upper(cp) && !latin_lower(cp)) return cost + latin_symbol_cost(cp);
  cost += kLatinLetter;
  if (!letter_at(s, n, i - 1, cs) && !letter_at(s, n, i + 1, cs)) cost += kLatinAlone;
  if (latin_upper(cp) && i > 0 && lower_at(s, i - 1, cs)) cost += kLatinUpperAfterLower;
  return cost;
}

nx_reading latin_reading(const unsigned char *s, size_t n, int cs) {
  nx_reading r{cs, 0, 0, 1};
  for (size_t i = 0; i < n; i++) {
    if (s[i] == 0) return nx_reading{cs, 0, 0, 0};
    if (s[i] < 0x80) continue;
    int c = latin_byte_cost(s, n, i, cs);
    if (c < 0) return nx_reading{cs, 0, 0, 0};
    r.cost += c;
    r.budget += NX_PLAUSIBLE_PER_BYTE;
  }
  return r;
}

nx_reading dbcs_reading(const unsigned char *s, size_t n, int cs) {
  const uint8_t *costs = cs == CS_GBK ? nx_plaus_gbk : nx_plaus_big5;
  nx_reading r{cs, 0, 0, 1};
  bool after_letter = false; // the character before is an ASCII letter
  for (size_t i = 0; i < n;) {
    const unsigned char lead = s[i];
    if (lead == 0) return nx_reading{cs, 0, 0, 0};
    if (lead < 0x80) {
      after_letter = ascii_letter(lead);
      i++;
      continue;
    }
    const bool letter_before = after_letter;
    after_letter = false;
    if (cs == CS_GBK && lead == 0x80) {
      r.cost += kGbkEuro;
      r.budget += NX_PLAUSIBLE_PER_BYTE;
      i++;
      continue;
    }
    if (lead == 0x80 || lead == 0xFF || i + 1 >= n || s[i + 1] < 0x40 || s[i + 1] == 0xFF)
      return nx_reading{cs, 0, 0, 0};
    const int c = costs[(lead - 0x81u) * kTrails + (s[i + 1] - 0x40u)];
    if (c == 0) return nx_reading{cs, 0, 0, 0};
    r.cost += c;
    // A Latin letter before the pair and one after it or as its trail byte: "Noël" read
    // as "No" and the pair of ë and l.
    if (letter_before && (ascii_letter(s[i + 1]) || (i + 2 < n && ascii_letter(s[i + 2]))))
      r.cost += kDbcsInsideWord;
    r.budget += 2 * NX_PLAUSIBLE_PER_BYTE;
    i += 2;
  }
  return r;
}

// Whether two readings of the same bytes give different texts (only asked on a tie).
bool texts_differ(const unsigned char *s, size_t n, int a, int b) {
  heap_guard<char> x{nx_to_utf8(s, n, a)};
  heap_guard<char> y{nx_to_utf8(s, n, b)};
  return !x.p || !y.p || strcmp(x.p, y.p) != 0;
}

} // namespace

nx_reading nx_read_part(const void *bytes, size_t n, int cs) {
  const auto *s = static_cast<const unsigned char *>(bytes);
  if (cs == CS_GBK || cs == CS_BIG5) return dbcs_reading(s, n, cs);
  return latin_reading(s, n, cs);
}

nx_detected nx_detect_part(const void *bytes, size_t n) {
  const auto *s = static_cast<const unsigned char *>(bytes);
  nx_detected d{CS_LATIN1, 0, 0};
  nx_reading best{CS_LATIN1, 0, 0, 0};
  const int order[] = {CS_GBK, CS_BIG5, CS_CP1252};
  for (int cs : order) {
    const nx_reading r = nx_read_part(s, n, cs);
    if (!nx_plausible(r)) continue;
    if (best.valid && r.cost == best.cost) {
      d.tie = d.tie || texts_differ(s, n, best.cs, r.cs);
      continue;
    }
    if (best.valid && r.cost > best.cost) continue;
    best = r;
    d.tie = 0;
  }
  if (best.valid) d.cs = best.cs;
  d.plausible = best.valid;
  return d;
}
