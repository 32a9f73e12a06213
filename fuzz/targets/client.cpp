// The client core against a hostile server: the replies of every procedure (portmapper,
// MOUNT, GETATTR, LOOKUP, READDIR, READDIRPLUS, READ batches, READLINK, FSINFO) come
// from the input, and whatever they hold the client fails cleanly or stays in bounds.
#include "fuzz/client_replies.h"
#include "fuzz/fuzz.h"

extern "C" int KV_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  kvfuzz::replay(data, size, nullptr, nullptr);
  return 0;
}
