// The simulated server's request handling: any bytes, at any of its ports and under any
// fault switches, give a refusal, silence or one reply, also through its host I/O table.
// NFS v4 is served (the switch "v4" can turn it off again), so COMPOUND decoding and the
// v4 state are reached as well.
#include <string.h>

#include "fuzz/fuzz.h"
#include "fuzz/trees.h"
#include "sim/sim.h"

namespace {

constexpr const char *kSwitches[] = {"noplus",
                                     "jukebox",
                                     "stale",
                                     "tooweak",
                                     "drop",
                                     "garbage",
                                     "page",
                                     "verf_change",
                                     "mount_deny",
                                     "bad_count",
                                     "huge_len",
                                     "pmap_dead",
                                     "nfs_v4_only",
                                     "reset_counts",
                                     "v4",
                                     "v3_off",
                                     "v4_anon_refused",
                                     "v4_grace",
                                     "v4_lease_ms",
                                     "fh_epoch"};
constexpr int kPorts[] = {NX_FAKE_PMAP_PORT, NX_FAKE_MOUNT_PORT, NX_FAKE_NFS_PORT, 1};

} // namespace

extern "C" int KV_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  if (nx_fake_load(kvfuzz::kTree) != 0) abort();
  KV_FUZZ_CHECK(nx_fake_fault("v4", 1) == 0);
  kvfuzz::reader in{data, size};
  // Up to three switches, each a name index and a small signed value.
  for (int i = in.u8() % 4; i > 0; i--) {
    const char *name = kSwitches[in.u8() % (sizeof kSwitches / sizeof *kSwitches)];
    KV_FUZZ_CHECK(nx_fake_fault(name, static_cast<int8_t>(in.u8())) == 0);
  }
  const uint8_t how = in.u8();
  const int port = kPorts[how % 4];
  // The rest is one call, or several of them each behind a 16-bit length.
  while (in.n) {
    size_t len = (how & 4) ? in.u16() : in.n;
    if (len > in.n) len = in.n;
    nbuf_guard rep;
    int rc = nx_fake_handle(port, (how >> 3) & 1, in.p, len, &rep.b);
    KV_FUZZ_CHECK(rc == 0 || rc == -1 || rc == 1);
    if (rc == 0) KV_FUZZ_CHECK(rep.b.n >= 9 && !rep.b.oom);
    if (how & 16) { // the same call as a bridge post
      char *b64 = nx_b64enc(in.p, len);
      KV_FUZZ_CHECK(b64 != nullptr);
      char url[64];
      snprintf(url, sizeof url, "nfsrpc://sim:%d/%s", port, (how & 8) ? "udp" : "tcp");
      const kelvane_io *io = nx_io_fake();
      char *body = nullptr, *err = nullptr;
      long status = 0;
      int r = io->http_post(io->ctx, url, b64, "application/x-onc-rpc+base64", &body, &status, &err);
      KV_FUZZ_CHECK(r != 0 || (status == 200 && body != nullptr));
      io->free_buf(io->ctx, body);
      io->free_buf(io->ctx, err);
      free(b64);
    }
    in.p += len;
    in.n -= len;
  }
  return 0;
}
