// Base64: any text decodes without harm into at most three bytes per four characters,
// appended behind what the buffer held; encoding any bytes and decoding the result gives
// them back.
#include <string.h>

#include "fuzz/fuzz.h"
#include "wire/wire.h"

extern "C" int KV_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  text = text.c_str();
  nbuf_guard out;
  KV_FUZZ_CHECK(nbuf_put(&out.b, "ab", 2) == 0);
  (void)nx_b64dec(text.c_str(), &out.b);
  KV_FUZZ_CHECK(!out.b.oom && out.b.n >= 2 && memcmp(out.b.p, "ab", 2) == 0);
  KV_FUZZ_CHECK(out.b.n - 2 <= text.size() * 3 / 4);

  char *enc = nx_b64enc(data, size);
  KV_FUZZ_CHECK(enc != nullptr);
  KV_FUZZ_CHECK(strlen(enc) == (size + 2) / 3 * 4);
  nbuf_guard back;
  KV_FUZZ_CHECK(nx_b64dec(enc, &back.b) == 0);
  KV_FUZZ_CHECK(back.b.n == size && (size == 0 || memcmp(back.b.p, data, size) == 0));
  free(enc);
  return 0;
}
