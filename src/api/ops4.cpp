// The NFS v4.0 side of the exported functions: the NFS version a session connects with
// (and its session twin), and which v4 operations change the file system.
#include "api/state.h"
#include "client/client.h"
#include "kvnfsc.h"

using namespace api;

namespace {

int set_nfs_version_impl(nx_client *c, const char *fn, int v) {
  call k(c, fn, true);
  if (!k) return NX_EINVAL;
  if (v != 3 && v != 4 && v != 0)
    return k.done(k.fail(NX_EINVAL, "the NFS version must be 3, 4 or 0 (auto)"));
  k.c().s.opt.nfs_version = v;
  k.finish_config();
  return k.done(NX_OK);
}

} // namespace

KV_TWIN(int, set_nfs_version, (int v), (v))

extern "C" {

KVNFSC_API int kvnfsc_op4_is_write(int op) {
  if (op < 0) return 0;
  const nx_op4 *o = nx_op4_find(static_cast<uint32_t>(op));
  return o && o->writes ? 1 : 0;
}

} // extern "C"
