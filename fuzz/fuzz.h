// Shared pieces of the fuzz targets: the entry-point name (LLVMFuzzerTestOneInput in the
// libFuzzer binaries, a per-target name when the replay tests link several targets into
// one program), a byte reader that never runs past the input, and a check that aborts.
#pragma once

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

#include <string>

#ifndef KV_FUZZ_ENTRY
#define KV_FUZZ_ENTRY LLVMFuzzerTestOneInput
#endif

// A broken invariant is a finding: report it and abort so that libFuzzer keeps the input.
#define KV_FUZZ_CHECK(cond)                                                                      \
  do {                                                                                           \
    if (!(cond)) {                                                                               \
      fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond);              \
      abort();                                                                                   \
    }                                                                                            \
  } while (0)

namespace kvfuzz {

// The back-off sleep of the fuzz programs' sessions: they answer NFS3ERR_JUKEBOX at will,
// and sleeping through it would only slow them down.
inline void no_sleep(int) {}

// Reads the input front to back; past its end every read gives zeros or empty text.
struct reader {
  const uint8_t *p;
  size_t n;

  uint8_t u8() {
    if (!n) return 0;
    n--;
    return *p++;
  }
  uint32_t u16() { return static_cast<uint32_t>(u8()) << 8 | u8(); }
  uint32_t u32() { return u16() << 16 | u16(); }
  // Up to max bytes, stopping after a 0 byte (which is not kept).
  std::string text(size_t max) {
    std::string s;
    while (n && s.size() < max) {
      uint8_t c = u8();
      if (!c) break;
      s.push_back(static_cast<char>(c));
    }
    return s;
  }
  // Whatever is left, as text cut at its first 0 byte.
  std::string rest() { return text(n); }
};

} // namespace kvfuzz
