// File-name conversion in both directions: decoding any server bytes gives well-formed
// UTF-8 (valid UTF-8 passes through unchanged), and whatever the encoder accepts decodes
// back to the text it was given.
#include <string.h>

#include "fuzz/fuzz.h"
#include "wire/wire.h"

extern "C" int KV_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  const int cs = data[0] % 5;
  const uint8_t *p = data + 1;
  const size_t n = size - 1;

  char *u = nx_to_utf8(p, n, cs);
  KV_FUZZ_CHECK(u != nullptr);
  KV_FUZZ_CHECK(nx_utf8_valid(u, strlen(u)));
  if (cs == CS_UTF8 && nx_utf8_valid(p, n)) KV_FUZZ_CHECK(strlen(u) == n && memcmp(u, p, n) == 0);
  free(u);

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

  int id = nx_charset_id(text.c_str());
  KV_FUZZ_CHECK(id >= -1 && id <= CS_ASCII);
  return 0;
}
