// Discovery as JSON: the servers that answered a broadcast GETPORT, with their NFS v3
// ports and, on request, their exports. Always over the network, whatever transport is
// selected; the session, its listing and its open files stay as they are.
#include <stdlib.h>
#include <yyjson.h>

#include "api/state.h"
#include "api/views.h"
#include "client/discover.h"
#include "kvnfsc.h"

using namespace api;

namespace {

// The export list of one server into its object. NX_ECANCELLED, which ends the whole
// discovery, when the cancel flag ended the export calls; else NX_OK, or NX_ENOMEM when
// the object could not be filled.
int add_exports(yyjson_mut_doc *doc, yyjson_mut_val *o, const nx_found &f, int timeout_ms) {
  nx_export *ex = nullptr;
  int nex = 0;
  uint32_t mport = 0;
  char err[512] = "";
  int rc = nx_found_exports(&f, timeout_ms, &ex, &nex, &mport, err, sizeof err);
  if (rc == NX_ECANCELLED) {
    nx_exports_free(ex, nex);
    return rc;
  }
  yyjson_mut_val *arr = yyjson_mut_arr(doc);
  bool ok = arr != nullptr;
  ok = ok && yyjson_mut_obj_add_uint(doc, o, "mount_port", mport);
  for (int i = 0; ok && i < nex; i++)
    ok = yyjson_mut_arr_append(arr, export_obj(doc, ex[i], &ok)) && ok;
  nx_exports_free(ex, nex);
  ok = ok && yyjson_mut_obj_add_val(doc, o, "exports", arr);
  if (ok && rc != NX_OK) ok = yyjson_mut_obj_add_strcpy(doc, o, "error", err);
  return ok ? NX_OK : NX_ENOMEM;
}

// One server's object, appended to arr; NX_ECANCELLED as add_exports gives it, NX_ENOMEM
// when the object could not be made.
int add_server(yyjson_mut_doc *doc, yyjson_mut_val *arr, const nx_found &f, bool exports,
               int timeout_ms) {
  yyjson_mut_val *o = yyjson_mut_obj(doc);
  bool r = o != nullptr && yyjson_mut_arr_append(arr, o);
  r = r && yyjson_mut_obj_add_strcpy(doc, o, "address", f.addr);
  r = r && yyjson_mut_obj_add_bool(doc, o, "tcp", f.tcp_port != 0);
  r = r && yyjson_mut_obj_add_uint(doc, o, "tcp_port", f.tcp_port);
  r = r && yyjson_mut_obj_add_bool(doc, o, "udp", f.udp_port != 0);
  r = r && yyjson_mut_obj_add_uint(doc, o, "udp_port", f.udp_port);
  if (!r) return NX_ENOMEM;
  return exports ? add_exports(doc, o, f, timeout_ms) : NX_OK;
}

// Recorded in the default session's record of the calling thread.
const char *discover_json(call &k, int timeout_ms, bool exports) {
  nx_found *found = nullptr;
  int n = 0;
  if (nx_discover(k.s(), timeout_ms, &found, &n) != NX_OK) return kEmpty;
  if (timeout_ms <= 0) timeout_ms = NX_DISCOVER_DEFAULT_MS;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  yyjson_mut_val *arr = doc ? yyjson_mut_arr(doc) : nullptr;
  bool ok = arr != nullptr;
  int rc = NX_OK;
  for (int i = 0; ok && i < n && rc != NX_ECANCELLED; i++) {
    rc = add_server(doc, arr, found[i], exports, timeout_ms);
    ok = rc != NX_ENOMEM;
  }
  free(found);
  if (rc == NX_ECANCELLED) {
    yyjson_mut_doc_free(doc);
    (void)fail_cancelled(k.s());
    return kEmpty;
  }
  if (!doc) return k.keep(nullptr);
  return keep_doc(k, doc, arr, ok);
}

const char *discover_call(const char *fn, int timeout_ms, bool exports) {
  call k(dflt(), fn);
  return k ? k.done_str(discover_json(k, timeout_ms, exports)) : kEmpty;
}

} // namespace

KVNFSC_API const char *kvnfsc_discover_json(int timeout_ms) {
  return discover_call("kvnfsc_discover_json", timeout_ms, false);
}

KVNFSC_API const char *kvnfsc_discover_exports_json(int timeout_ms) {
  return discover_call("kvnfsc_discover_exports_json", timeout_ms, true);
}
