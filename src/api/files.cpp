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

// Returns a 1-based handle: the slot at index 0 is handed out as 1, so 0 is never a valid handle.
// The path is resolved before c->mu is taken, so the lock covers only the search for a free slot
// and its filling.
int open_impl(nx_client *c, const char *fn, const char *relpath) {
  call k(c, fn);
  if (!k) return NX_EINVAL;
  nx_sess *s = k.s();
  if (!relpath) relpath = "";
  nx_fh fh;
  nx_attr a;
  const int rc = nx_resolve(s, relpath, &fh, &a);
  if (rc) return k.done(rc);
  if (a.type == NF3DIR) return k.done(k.fail(NX_EISDIR, "is a directory"));
  if (a.type != NF3REG)
    return k.done(nx_fail(s, NX_EINVAL, "not a regular file (%s)", nx_kind(a.type)));
  char *path = nx_strdup(relpath); // NULL only leaves the slot without stale recovery
  std::lock_guard<std::mutex> g(c->mu);
  for (int i = 0; i < NX_NHANDLES; i++) {
    nx_handle &slot = c->h[i];
    if (slot.used) continue;
    // The slot takes ownership of path. The fresh generation number tells this opening from an
    // earlier one that used the same slot, which read_at_impl relies on.
    slot = nx_handle{fh, a.size, path, 1, ++c->hgen};
    return k.done(i + 1);
  }
  // No slot took the path, so it is still owned here.
  free(path);
  return k.done(nx_fail(s, NX_ELIMIT, "too many open files (%d)", NX_NHANDLES));
}

// Answers with the size recorded when the file was opened; a file that has grown since still
// reports the old one.
int64_t size_impl(nx_client *c, const char *fn, int h) {
  call k(c, fn);
  if (!k) return NX_EINVAL;
  nx_handle slot;
  if (!handle_copy(*c, h, &slot)) return k.done64(k.fail(NX_EINVAL, "bad handle"));
  free(slot.path);
  return k.done64(static_cast<int64_t>(slot.size));
}

// Works on a copy of the slot, so c->mu is not held here during the read and another thread may
// close or reopen the handle meanwhile.
int read_at_impl(nx_client *c, const char *fn, int h, int64_t off, void *buf, int count) {
  call k(c, fn);
  if (!k) return NX_EINVAL;
  nx_sess *s = k.s();
  nx_handle slot;
  if (!handle_copy(*c, h, &slot)) return k.done(k.fail(NX_EINVAL, "bad handle"));
  heap_guard<char> path{slot.path};
  // A null buffer is accepted only together with a count of 0.
  if (off < 0 || count < 0 || (!buf && count != 0))
    return k.done(k.fail(NX_EINVAL, "bad offset, count or buffer"));
  if (!s->mounted) return k.done(k.fail(NX_ENOTCONN, "not mounted"));
  // Starts equal to the handle used for the read, so a difference afterwards means that nx_read
  // replaced it.
  nx_fh now = slot.fh;
  const int64_t r = nx_read(s, &slot.fh, slot.size, static_cast<uint64_t>(off), buf,
                            static_cast<uint32_t>(count), path.p, &now);
  if (memcmp(&now, &slot.fh, sizeof now) != 0) {
    // A stale-handle recovery: the handle found again serves the file's later reads,
    // unless the slot was closed or opened again meanwhile.
    std::lock_guard<std::mutex> g(c->mu);
    nx_handle &live = c->h[h - 1];
    // If the slot was copied at generation 5 and now holds generation 6, it belongs to another
    // opening and keeps its own handle.
    if (live.used && live.gen == slot.gen) live.fh = now;
  }
  return k.done(static_cast<int>(r));
}

// The file handle is copied out before the slot is cleared, because the read-ahead and close steps
// need it after the lock is released. A bad or already closed handle is ignored without an error.
void close_impl(nx_client *c, const char *fn, int h) {
  call k(c, fn);
  if (!k) return;
  nx_fh fh;
  {
    std::lock_guard<std::mutex> g(c->mu);
    if (h < 1 || h > NX_NHANDLES || !c->h[h - 1].used) return;
    nx_handle &slot = c->h[h - 1];
    fh = slot.fh;
    free(slot.path);
    slot = nx_handle{};
    // Other threads that read the file give its windows up at their next call.
    for (nx_tstate *t = c->threads; t; t = t->next) {
      // The calling thread is skipped because it drops its own windows below, through
      // nx_ra_forget. The entry is written only once nx_room has confirmed space for it.
      if (t == &k.t() || !t->w || !nx_room(t->forget, t->nforget)) continue;
      t->forget[t->nforget++] = fh;
      // Set after the entry is stored; the release order makes the entry visible to a thread that
      // reads the flag with acquire order.
      t->has_forget.store(1, std::memory_order_release);
    }
  }
  nx_ra_forget(k.s(), &fh);
  nx_file_closed(k.s(), &fh);
}

const char *readlink_impl(nx_client *c, const char *fn, const char *relpath) {
  call k(c, fn);
  if (!k) return kEmpty;
  char *target = nullptr;
  if (nx_readlink(k.s(), relpath, &target)) return k.done_str(kEmpty);
  return k.done_str(k.keep(target));
}

int64_t rpc_count_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  return k ? session_totals(*c).rpcs : 0;
}

} // namespace

KV_TWIN(int, open, (const char *relpath), (relpath))
KV_TWIN(int64_t, size, (int h), (h))
KV_TWIN(int, read_at, (int h, int64_t off, void *buf, int count), (h, off, buf, count))
KV_TWIN(void, close, (int h), (h))
KV_TWIN(const char *, readlink, (const char *relpath), (relpath))
KV_TWIN0(int64_t, rpc_count)

extern "C" {

// The utilities record in the default session, as the calls without a session do.
KVNFSC_API const char *kvnfsc_decode_filename(const void *bytes, int len, const char *charset) {
  // Looked up before the call begins, but a negative id is reported only once k exists to record
  // the error.
  const int id = nx_charset_id(charset);
  call k(dflt(), "kvnfsc_decode_filename");
  if (!k) return kEmpty;
  if (!bytes || len < 0) {
    (void)k.fail(NX_EINVAL, "NULL bytes or negative length");
    return k.done_str(kEmpty);
  }
  if (id < 0) {
    (void)k.fail(NX_ECHARSET, "unknown charset");
    return k.done_str(kEmpty);
  }
  return k.done_str(k.keep(nx_to_utf8(bytes, static_cast<size_t>(len), id)));
}

KVNFSC_API int kvnfsc_is_hidden_name(const char *name) {
  return nx_hidden_name(name);
}

KVNFSC_API int kvnfsc_proc_is_write(int prog, int proc) {
  // Without this test the casts would turn -1 into 4294967295.
  if (prog < 0 || proc < 0) return 0;
  return nx_proc_writes(static_cast<uint32_t>(prog), static_cast<uint32_t>(proc)) ? 1 : 0;
}

KVNFSC_API const char *kvnfsc_proc_table_json(void) {
  call k(dflt(), "kvnfsc_proc_table_json");
  if (!k) return kEmpty;
  yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
  if (!doc) return k.done_str(k.keep(nullptr));
  yyjson_mut_val *arr = yyjson_mut_arr(doc);
  bool ok = arr != nullptr;
  for (int i = 0; i < nx_nprocs && ok; i++) {
    const nx_proc &p = nx_procs[i];
    yyjson_mut_val *o = yyjson_mut_obj(doc);
    // The chain stops at the first failed addition, which also ends the loop. An entry without a
    // name gets no "name" key; yyjson_mut_obj_add_str stores the pointer without copying, so the
    // name must outlive the document.
    ok = o && yyjson_mut_obj_add_uint(doc, o, "prog", p.prog) &&
         yyjson_mut_obj_add_uint(doc, o, "vers", p.vers) &&
         yyjson_mut_obj_add_uint(doc, o, "proc", p.proc) &&
         (!p.name || yyjson_mut_obj_add_str(doc, o, "name", p.name)) &&
         yyjson_mut_arr_append(arr, o);
  }
  return k.done_str(keep_doc(k, doc, arr, ok));
}

} // extern "C"
