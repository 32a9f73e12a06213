// The session's counters for the host: calls, bytes, reconnects and the last fault.
#include <yyjson.h>

#include "api/state.h"
#include "api/views.h"
#include "kvnfsc.h"

using namespace api;

namespace {

// Over every worker of the session; the fault text is the calling thread's worker's, or
// the primary's when that has none.
const char *stats_json_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  if (!k) return kEmpty;
  const nx_sess &s = *k.s();
  const totals n = session_totals(*c);
  char fault[sizeof s.faults.last_fault];
  nx_fault_text(&s, fault, sizeof fault);
  if (!fault[0] && &s != &c->s) nx_fault_text(&c->s, fault, sizeof fault);
  const int64_t recovery = __atomic_load_n(&s.faults.last_recovery_ms, __ATOMIC_RELAXED);
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return k.keep(nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  bool ok = o != nullptr;
  if (ok) {
    ok &= yyjson_mut_obj_add_sint(doc, o, "rpcs", n.rpcs);
    ok &= yyjson_mut_obj_add_sint(doc, o, "bytes_read", n.bytes);
    ok &= yyjson_mut_obj_add_sint(doc, o, "reconnects", n.reconnects);
    ok &= yyjson_mut_obj_add_strcpy(doc, o, "last_fault", fault);
    ok &= yyjson_mut_obj_add_sint(doc, o, "recovery_ms", recovery);
    ok &= yyjson_mut_obj_add_sint(doc, o, "ra_hits", n.ra_hits);
    ok &= yyjson_mut_obj_add_sint(doc, o, "ra_prefetched", n.ra_prefetched);
  }
  if (ok && s.opt.dircache > 0) {
    // The directory cache's figures, while it is on.
    const nx_dc_usage dc = nx_dc_used(&s);
    ok &= yyjson_mut_obj_add_sint(doc, o, "dircache_folders", dc.folders);
    ok &= yyjson_mut_obj_add_sint(doc, o, "dircache_entries", dc.entries);
    ok &= yyjson_mut_obj_add_sint(doc, o, "dircache_bytes", dc.bytes);
    ok &= yyjson_mut_obj_add_sint(doc, o, "dircache_name_bytes", dc.name_bytes);
  }
  return keep_doc(k, doc, o, ok);
}

} // namespace

KV_TWIN0(const char *, stats_json)
