// The open-file table and the utility calls: open, size, read at an offset, close,
// symbolic links, the RPC counter, name decoding, hidden names and the procedure table.
#include <stdlib.h>
#include <string.h>
#include <yyjson.h>

#include "api/state.h"
#include "api/views.h"
#include "kvnfsc.h"

using namespace api;

namespace {


} // namespace

extern "C" {

KVNFSC_API int kvnfsc_open(const char *relpath) {
  nx_client &c = lib();
  if (!relpath) relpath = "";
  nx_fh fh;
  nx_attr a;
  const int rc = nx_resolve(&c.s, relpath, &fh, &a);
  if (rc) return done(rc);
  if (a.type == NF3DIR) return done(nx_fail(&c.s, NX_EISDIR, "is a directory"));
  if (a.type != NF3REG)
    return done(nx_fail(&c.s, NX_EINVAL, "not a regular file (%s)", nx_kind(a.type)));
  for (int i = 0; i < NX_NHANDLES; i++) {
    nx_handle &slot = c.h[i];
    if (slot.used) continue;
    slot.used = 1;
    slot.fh = fh;
    slot.size = a.size;
    slot.path = nx_strdup(relpath); // NULL only leaves the slot without stale recovery
    return done(i + 1);
  }
  return done(nx_fail(&c.s, NX_ELIMIT, "too many open files (%d)", NX_NHANDLES));
}

KVNFSC_API int64_t kvnfsc_size(int h) {
  nx_client &c = lib();
  const nx_handle *slot = open_handle(c, h);
  if (!slot) return done64(nx_fail(&c.s, NX_EINVAL, "bad handle"));
  return done64(static_cast<int64_t>(slot->size));
}

KVNFSC_API int kvnfsc_read_at(int h, int64_t off, void *buf, int count) {
  nx_client &c = lib();
  nx_handle *slot = open_handle(c, h);
  if (!slot) return done(nx_fail(&c.s, NX_EINVAL, "bad handle"));
  if (off < 0 || count < 0 || (!buf && count != 0))
    return done(nx_fail(&c.s, NX_EINVAL, "bad offset, count or buffer"));
  if (!c.s.mounted) return done(nx_fail(&c.s, NX_ENOTCONN, "not mounted"));
  // The slot's handle is both the one read with and the one a stale recovery replaces.
  const nx_fh fh = slot->fh;
  const int64_t r = nx_read(&c.s, &fh, slot->size, static_cast<uint64_t>(off), buf,
                            static_cast<uint32_t>(count), slot->path, &slot->fh);
  return done(static_cast<int>(r));
}

KVNFSC_API void kvnfsc_close(int h) {
  nx_client &c = lib();
  nx_handle *slot = open_handle(c, h);
  if (!slot) return;
  nx_ra_forget(&c.s, &slot->fh);
  free(slot->path);
  *slot = nx_handle{};
}

KVNFSC_API const char *kvnfsc_readlink(const char *relpath) {
  nx_client &c = lib();
  char *target = nullptr;
  if (nx_readlink(&c.s, relpath, &target)) return done_str(kEmpty);
  return done_str(keep(c, target));
}

KVNFSC_API int64_t kvnfsc_rpc_count(void) {
  nx_client &c = lib();
  return c.s.rpcs;
}

KVNFSC_API const char *kvnfsc_decode_filename(const void *bytes, int len, const char *charset) {
  const int id = nx_charset_id(charset);
  nx_client &c = lib();
  if (!bytes || len < 0) {
    nx_fail(&c.s, NX_EINVAL, "NULL bytes or negative length");
    return done_str(kEmpty);
  }
  if (id < 0) {
    nx_fail(&c.s, NX_ECHARSET, "unknown charset");
    return done_str(kEmpty);
  }
  return done_str(keep(c, nx_to_utf8(bytes, static_cast<size_t>(len), id)));
}

KVNFSC_API int kvnfsc_is_hidden_name(const char *name) {
  return nx_hidden_name(name);
}

KVNFSC_API int kvnfsc_proc_is_write(int prog, int proc) {
  if (prog < 0 || proc < 0) return 0;
  return nx_proc_writes(static_cast<uint32_t>(prog), static_cast<uint32_t>(proc)) ? 1 : 0;
}

KVNFSC_API const char *kvnfsc_proc_table_json(void) {
  nx_client &c = lib();
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return done_str(keep(c, nullptr));
  yyjson_mut_val *arr = yyjson_mut_arr(doc);
  bool ok = arr != nullptr;
  for (int i = 0; i < nx_nprocs && ok; i++) {
    const nx_proc &p = nx_procs[i];
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    ok = o && yyjson_mut_obj_add_uint(doc, o, "prog", p.prog) &&
         yyjson_mut_obj_add_uint(doc, o, "vers", p.vers) &&
         yyjson_mut_obj_add_uint(doc, o, "proc", p.proc) &&
         (!p.name || yyjson_mut_obj_add_str(doc, o, "name", p.name)) &&
         yyjson_mut_arr_append(arr, o);
  }
  return done_str(keep_doc(c, doc, arr, ok));
}

} // extern "C"
