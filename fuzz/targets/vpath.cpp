// Virtual paths and locators: any virtual path either names nothing or is listed and
// looked up over the simulated server, and every item path a listing writes names that
// item again; locators keep their fixed parts and encode every path byte reversibly.
#include <string.h>
#include <yyjson.h>

#include "fuzz/fuzz.h"
#include "host/host.h"
#include "kelvane-io.h"
#include "fuzz/trees.h"
#include "sim/sim.h"

namespace {

int unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(const char *s) {
  std::string r;
  for (; *s; s++) {
    if (*s != '%') {
      r.push_back(*s);
      continue;
    }
    int h = unhex(s[1]), l = h < 0 ? -1 : unhex(s[2]);
    KV_FUZZ_CHECK(h >= 0 && l >= 0);
    r.push_back(static_cast<char>(h * 16 + l));
    s += 2;
  }
  return r;
}

void check_locator(const nx_settings &st, const std::string &exp, const std::string &rel) {
  char *loc = nx_locator(&st, exp.c_str(), rel.c_str());
  KV_FUZZ_CHECK(loc != nullptr);
  KV_FUZZ_CHECK(strncmp(loc, "nfs://", 6) == 0);
  const char *after = loc + 6 + strlen(st.host) + (strchr(st.host, ':') ? 2 : 0);
  for (const char *c = after; *c; c++)
    KV_FUZZ_CHECK(kelvane_percent_keep(static_cast<unsigned char>(*c)) || strchr("%/?&=:", *c));
  free(loc);

  char *enc = kelvane_percent_encode(rel.c_str());
  KV_FUZZ_CHECK(enc != nullptr && percent_decode(enc) == rel);
  free(enc);
}

// Every item of a listing is found again by its own path, under the export it came from.
void check_items(nx_sess *s, const nx_settings *st, const char *json) {
  yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
  KV_FUZZ_CHECK(doc != nullptr);
  yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(doc), "items");
  KV_FUZZ_CHECK(yyjson_is_arr(items));
  size_t i, max;
  yyjson_val *it;
  yyjson_arr_foreach(items, i, max, it) {
    const char *path = yyjson_get_str(yyjson_obj_get(it, "path"));
    const char *name = yyjson_get_str(yyjson_obj_get(it, "name"));
    if (!path || !name || strchr(name, '\\')) continue;
    std::string p = path;
    // The separator is the last two slashes of the first run of them.
    size_t sep = p.find("//");
    if (sep == std::string::npos) continue;
    while (sep + 2 < p.size() && p[sep + 2] == '/')
      sep++;
    if (p.find("//", sep + 2) != std::string::npos) continue;
    nx_attr a;
    char *exp = nullptr, *rel = nullptr;
    KV_FUZZ_CHECK(nx_vpath_stat(s, st, path, &a, &exp, &rel) == NX_OK);
    KV_FUZZ_CHECK(p.compare(0, sep, exp) == 0);
    free(exp);
    free(rel);
  }
  yyjson_doc_free(doc);
}

} // namespace

extern "C" int KV_FUZZ_ENTRY(const uint8_t *data, size_t size) {
  kvfuzz::reader in{data, size};
  nx_settings st{};
  snprintf(st.host, sizeof st.host, "%s", in.text(40).c_str());
  snprintf(st.path, sizeof st.path, "%s", (in.u8() & 1) ? in.text(40).c_str() : "");
  st.opt.fixed_mount_port = static_cast<int>(in.u16());
  st.opt.fixed_nfs_port = static_cast<int>(in.u16());
  st.uid = static_cast<int>(in.u32());
  st.gid = static_cast<int>(in.u32());
  std::string exp = in.text(64), rel = in.text(128);
  check_locator(st, exp, rel);

  char *disp = export_display(exp.c_str());
  KV_FUZZ_CHECK(disp != nullptr && strchr(disp, '/') == nullptr);
  free(disp);

  if (nx_fake_load(kvfuzz::kVpathTree) != 0) abort();
  nx_sess s;
  nx_sess_init(&s);
  s.sleep_ms = kvfuzz::no_sleep;
  s.tx = nx_tx_fake();
  s.own_tx = 1;
  KV_FUZZ_CHECK(s.tx && nx_connect(&s, "sim", 0, 0, 1000, 0) == NX_OK);
  for (int round = 0; round < 3 && in.n; round++) {
    std::string vp = in.text(200);
    char *json = nullptr;
    if (nx_vpath_list(&s, &st, vp.c_str(), &json) == NX_OK) {
      check_items(&s, &st, json);
      free(json);
    }
    nx_attr a;
    char *e = nullptr, *r = nullptr;
    if (nx_vpath_stat(&s, &st, vp.c_str(), &a, &e, &r) == NX_OK) KV_FUZZ_CHECK(e && r);
    free(e);
    free(r);
  }
  nx_sess_free(&s);
  return 0;
}
