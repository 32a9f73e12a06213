// The settings document: any text is either refused with a message that fits the buffer
// or parsed into a record whose every field obeys its rule.
#include <string.h>

#include "api/api.h"
#include "client/client.h"
#include "fuzz/fuzz.h"
#include "wire/wire.h"

extern "C" int KV_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  nx_settings st;
  char err[256];
  memset(err, 'x', sizeof err);
  int rc = nx_settings_parse(text.c_str(), &st, err, sizeof err);
  if (rc != NX_OK) {
    KV_FUZZ_CHECK(rc == NX_EINVAL || rc == NX_ENOTSUP || rc == NX_ECHARSET);
    KV_FUZZ_CHECK(memchr(err, 0, sizeof err) != nullptr && err[0] != 0);
    return 0;
  }
  const size_t hn = strnlen(st.host, sizeof st.host);
  KV_FUZZ_CHECK(st.have_host == 1 && hn < sizeof st.host);
  KV_FUZZ_CHECK(hn == 0 || (st.host[0] != ' ' && st.host[hn - 1] != ' '));
  KV_FUZZ_CHECK(strnlen(st.path, sizeof st.path) < sizeof st.path);
  // The version text is one the client speaks, and the option says which.
  const int v = strcmp(st.version, "v3") == 0 || strcmp(st.version, "3") == 0     ? 3
                : strcmp(st.version, "v4") == 0 || strcmp(st.version, "4") == 0   ? 4
                : strcmp(st.version, "auto") == 0 || strcmp(st.version, "0") == 0 ? 0
                                                                                  : -1;
  KV_FUZZ_CHECK(v >= 0 && st.opt.nfs_version == v);
  KV_FUZZ_CHECK(nx_charset_id(st.encoding) >= 0);
  KV_FUZZ_CHECK(st.timeout_ms > 0);
  KV_FUZZ_CHECK(st.secure == 0 || st.secure == 1);
  KV_FUZZ_CHECK(st.opt.use_cache == 0 || st.opt.use_cache == 1);
  KV_FUZZ_CHECK(st.opt.fixed_mount_port >= 0 && st.opt.fixed_mount_port <= 65535);
  KV_FUZZ_CHECK(st.opt.fixed_nfs_port >= 0 && st.opt.fixed_nfs_port <= 65535);
  KV_FUZZ_CHECK(st.uid != INT32_MIN && st.gid != INT32_MIN);
  return 0;
}
