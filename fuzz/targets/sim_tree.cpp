// The simulated server's tree document: any text is refused or loaded, and a loaded tree
// can be walked by the client (exports, mount, listing, a read) without harm.
#include <string.h>

#include "client/client.h"
#include "fuzz/fuzz.h"
#include "sim/sim.h"

namespace {

// Each "generate" may add 200000 files; a few of them keep one input well inside the
// fuzzer's memory limit without hiding anything the loader does.
bool too_big(const std::string &t) {
  int n = 0;
  for (size_t at = t.find("generate"); at != std::string::npos; at = t.find("generate", at + 1))
    n++;
  return n > 3;
}

void walk(nx_sess *s) {
  nx_export *ex = nullptr;
  int nex = 0;
  if (nx_exports(s, &ex, &nex) != NX_OK) return;
  for (int i = 0; i < nex && i < 4; i++) {
    if (!ex[i].path || nx_mount(s, ex[i].path) != NX_OK) continue;
    nx_entry *v = nullptr;
    int n = 0;
    if (nx_list(s, "", &v, &n, nullptr, nullptr) == NX_OK) {
      for (int k = 0; k < n && k < 4; k++) {
        KV_FUZZ_CHECK(v[k].name && v[k].raw && v[k].has_attr);
        if (v[k].a.type != NF3REG || !v[k].has_fh) continue;
        unsigned char buf[4096];
        const nx_fh fh = v[k].fh;
        int64_t got = nx_read(s, &fh, v[k].a.size, 0, buf, sizeof buf, nullptr, nullptr);
        KV_FUZZ_CHECK(got < 0 || static_cast<uint64_t>(got) <= v[k].a.size);
      }
      nx_entries_free(v, n);
    }
  }
  nx_exports_free(ex, nex);
}

} // namespace

extern "C" int KV_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  if (too_big(text)) return 0;
  if (nx_fake_load(text.c_str()) != 0) {
    KV_FUZZ_CHECK(!nx_fake_loaded());
    return 0;
  }
  KV_FUZZ_CHECK(nx_fake_loaded());
  nx_sess s;
  nx_sess_init(&s);
  s.sleep_ms = kvfuzz::no_sleep;
  s.tx = nx_tx_fake();
  s.own_tx = 1;
  if (s.tx && nx_connect(&s, "sim", 0, 0, 1000, 0) == NX_OK) walk(&s);
  nx_sess_free(&s);
  return 0;
}
