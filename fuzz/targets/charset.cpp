// File-name conversion in both directions: decoding any server bytes gives well-formed
// UTF-8 (valid UTF-8 passes through unchanged), and whatever the encoder accepts decodes
// back to the text it was given; in "auto" every byte spelling of a text decodes to it (but
// plain "auto"'s Latin-1 one), and detection answers with a reading it found plausible or
// with Latin-1.
#include <string.h>

#include "fuzz/fuzz.h"
#include "wire/wire.h"

extern "C" int KV_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static const int kCharsets[] = {CS_UTF8,
                                  CS_GBK,
                                  CS_BIG5,
                                  CS_LATIN1,
                                  CS_ASCII,
                                  CS_AUTO | CS_LATIN1,
                                  CS_AUTO | CS_GBK,
                                  CS_AUTO | CS_BIG5,
                                  CS_AUTO | CS_CP1252,
                                  CS_AUTO | CS_DETECT};
  const int cs = kCharsets[data[0] % (sizeof kCharsets / sizeof kCharsets[0])];
  const uint8_t *p = data + 1;
  const size_t n = size - 1;

  char *u = nx_to_utf8(p, n, cs);
  KV_FUZZ_CHECK(u != nullptr);
  KV_FUZZ_CHECK(nx_utf8_valid(u, strlen(u)));
  if ((cs == CS_UTF8 || nx_cs_auto(cs)) && nx_utf8_valid(p, n))
    KV_FUZZ_CHECK(strlen(u) == n && memcmp(u, p, n) == 0);
  free(u);

  // Detection picks one of its four charsets, and a plausible pick is a plausible reading.
  const nx_detected d = nx_detect_part(p, n);
  KV_FUZZ_CHECK(d.cs == CS_GBK || d.cs == CS_BIG5 || d.cs == CS_CP1252 || d.cs == CS_LATIN1);
  KV_FUZZ_CHECK(!d.plausible || nx_plausible(nx_read_part(p, n, d.cs)));
  KV_FUZZ_CHECK(d.plausible || d.cs == CS_LATIN1);

  std::string text(reinterpret_cast<const char *>(p), n);
  text = text.c_str(); // the encoder takes NUL-terminated text
  size_t outn = 0;
  if (char *enc = nx_from_utf8(text.c_str(), cs, &outn)) {
    KV_FUZZ_CHECK(nx_utf8_valid(text.data(), text.size()));
    char *back = nx_to_utf8(enc, outn, cs);
    KV_FUZZ_CHECK(back != nullptr && text == back);
    free(back);
    free(enc);
  }

  nx_spellings sp;
  if (nx_cs_auto(cs) && nx_auto_spellings(text.c_str(), cs, &sp) == 0) {
    // Plain "auto" keeps the text's Latin-1 bytes even where detection reads them as
    // another text (the spelling it handed out before detection); it is then the last.
    size_t latin_n = 0;
    char *latin = nx_from_utf8(text.c_str(), CS_LATIN1, &latin_n);
    for (int i = 0; i < sp.count; i++) {
      char *back = nx_to_utf8(sp.b[i], sp.n[i], cs);
      KV_FUZZ_CHECK(back != nullptr);
      const bool kept_latin1 = cs == (CS_AUTO | CS_DETECT) && i == sp.count - 1 && latin &&
                               sp.n[i] == latin_n && memcmp(sp.b[i], latin, latin_n) == 0;
      KV_FUZZ_CHECK(text == back || kept_latin1);
      free(back);
    }
    free(latin);
    nx_spellings_free(&sp);
  }

  int id = nx_charset_id(text.c_str());
  bool known = id >= -1 && id <= CS_ASCII;
  for (int c : kCharsets)
    known = known || (nx_cs_auto(c) && id == c);
  KV_FUZZ_CHECK(known);
  return 0;
}
