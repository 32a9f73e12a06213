// The host's view of an open file's read-ahead: hints of ranges read soon, and the
// statistics of its window and of the link.
#include <yyjson.h>

#include "api/state.h"
#include "api/views.h"
#include "kvnfsc.h"

using namespace api;

namespace {

int advise_impl(nx_client *c, const char *fn, int h, int64_t off, int64_t len) {
  call k(c, fn);
  if (!k) return NX_EINVAL;
  nx_sess *s = k.s();
  nx_handle slot;
  if (!handle_copy(*c, h, &slot)) return k.done(k.fail(NX_EINVAL, "bad handle"));
  free(slot.path);
  if (off < 0 || len < 0) return k.done(k.fail(NX_EINVAL, "bad offset or length"));
  if (len == 0 || !s->mounted) return k.done(NX_OK);
  return k.done(nx_ra_advise(s, &slot.fh, slot.size, static_cast<uint64_t>(off),
                             static_cast<uint64_t>(len)));
}

// Of the calling thread's reads of the file: each thread reads through windows of its own.
const char *file_stats_json_impl(nx_client *c, const char *fn, int h) {
  call k(c, fn);
  if (!k) return kEmpty;
  nx_handle slot;
  if (!handle_copy(*c, h, &slot)) {
    (void)k.fail(NX_EINVAL, "bad handle");
    return k.done_str(kEmpty);
  }
  free(slot.path);
  const nx_ra_file_stats st = nx_ra_stats(k.s(), &slot.fh);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return k.keep(nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  bool ok = o != nullptr;
  if (ok) {
    ok &= yyjson_mut_obj_add_bool(doc, o, "readahead", st.readahead);
    ok &= yyjson_mut_obj_add_uint(doc, o, "ahead", st.ahead);
    ok &= yyjson_mut_obj_add_uint(doc, o, "in_flight", st.in_flight);
    ok &= yyjson_mut_obj_add_uint(doc, o, "window", st.window);
    ok &= yyjson_mut_obj_add_sint(doc, o, "hits", st.hits);
    ok &= yyjson_mut_obj_add_sint(doc, o, "misses", st.misses);
    ok &= yyjson_mut_obj_add_sint(doc, o, "wait_ms", st.wait_ms);
    ok &= yyjson_mut_obj_add_real(doc, o, "link_mbps", st.link_mbps);
    ok &= yyjson_mut_obj_add_real(doc, o, "rtt_ms", st.rtt_ms);
  }
  return k.done_str(keep_doc(k, doc, o, ok));
}

} // namespace

KV_TWIN(int, advise, (int h, int64_t off, int64_t len), (h, off, len))
KV_TWIN(const char *, file_stats_json, (int h), (h))
