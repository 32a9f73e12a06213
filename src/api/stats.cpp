// The session's counters for the host: calls, bytes, reconnects and the last fault.
#include <yyjson.h>

#include "api/state.h"
#include "api/views.h"
#include "kvnfsc.h"

using namespace api;

extern "C" KVNFSC_API const char *kvnfsc_stats_json(void) {
  nx_client &c = lib();
  const nx_sess &s = c.s;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return keep(c, nullptr);
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  bool ok = o != nullptr;
  if (ok) {
    ok &= yyjson_mut_obj_add_sint(doc, o, "rpcs", s.rpcs);
    ok &= yyjson_mut_obj_add_sint(doc, o, "bytes_read", s.bytes_read);
    ok &= yyjson_mut_obj_add_sint(doc, o, "reconnects", s.faults.reconnects);
    ok &= yyjson_mut_obj_add_strcpy(doc, o, "last_fault", s.faults.last_fault);
    ok &= yyjson_mut_obj_add_sint(doc, o, "recovery_ms", s.faults.last_recovery_ms);
    ok &= yyjson_mut_obj_add_sint(doc, o, "ra_hits", s.ra_hits);
    ok &= yyjson_mut_obj_add_sint(doc, o, "ra_prefetched", s.ra_prefetched);
  }
  if (ok && s.opt.dircache > 0) {
    // The directory cache's figures, while it is on.
    const nx_dc_usage dc = nx_dc_used(&s);
    ok &= yyjson_mut_obj_add_sint(doc, o, "dircache_folders", dc.folders);
    ok &= yyjson_mut_obj_add_sint(doc, o, "dircache_entries", dc.entries);
    ok &= yyjson_mut_obj_add_sint(doc, o, "dircache_bytes", dc.bytes);
    ok &= yyjson_mut_obj_add_sint(doc, o, "dircache_name_bytes", dc.name_bytes);
  }
  return keep_doc(c, doc, o, ok);
}
