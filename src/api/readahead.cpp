// The host's view of an open file's read-ahead: hints of ranges read soon, and the
// statistics of its window and of the link.
#include <yyjson.h>

#include "api/state.h"
#include "api/views.h"
#include "kvnfsc.h"

using namespace api;

namespace {


} // namespace

extern "C" {

KVNFSC_API int kvnfsc_advise(int h, int64_t off, int64_t len) {
  nx_client &c = lib();
  const nx_handle *slot = open_handle(c, h);
  if (!slot) return done(nx_fail(&c.s, NX_EINVAL, "bad handle"));
  if (off < 0 || len < 0) return done(nx_fail(&c.s, NX_EINVAL, "bad offset or length"));
  if (len == 0 || !c.s.mounted) return done(NX_OK);
  return done(nx_ra_advise(&c.s, &slot->fh, slot->size, static_cast<uint64_t>(off),
                           static_cast<uint64_t>(len)));
}

KVNFSC_API const char *kvnfsc_file_stats_json(int h) {
  nx_client &c = lib();
  const nx_handle *slot = open_handle(c, h);
  if (!slot) {
    nx_fail(&c.s, NX_EINVAL, "bad handle");
    return done_str(kEmpty);
  }
  const nx_ra_file_stats st = nx_ra_stats(&c.s, &slot->fh);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return keep(c, nullptr);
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
  return done_str(keep_doc(c, doc, o, ok));
}

} // extern "C"
