// One READDIR page over NFS v4.0: PUTFH, GETATTR of the folder (so that every page says
// what the folder looked like, as a v3 page's post-op attributes do) and READDIR with
// each entry's attributes and handle.
#include <string.h>

#include "client/v4.h"

namespace {

constexpr uint32_t kDirCount = 32768;
constexpr uint32_t kMaxCount = 262144;
constexpr size_t kMaxName = 1020;
constexpr int kMaxPageEntries = 100000;

} // namespace

int v4_readdir_page(nx_sess *s, const nx_fh *dir, uint64_t *cookie, unsigned char verf[8],
                    v4_dir_sink *sink, int *eof, v4_attrs *dir_attrs) {
  *eof = 0;
  v4_args q;
  enc4_putfh(&q, dir);
  enc4_getattr(&q, v4_obj_attrs);
  enc4_readdir(&q, *cookie, verf, kDirCount, kMaxCount, v4_entry_attrs);
  v4_res r;
  int rc = v4_call(s, &q, &r, nx_now_ms() + s->timeout_ms, true);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_GETATTR);
  if (rc != NX_OK) return rc;
  if (!dec4_fattr(&r.d, dir_attrs) || !dir_attrs->has_type)
    return limit_or_proto(s, &r.d, "GETATTR");
  if (dir_attrs->a.type != NF3DIR) return nx_fail(s, NX_ENOTDIR, "not a directory");
  if ((rc = v4_res_next(s, &r, OP4_READDIR)) != NX_OK) return rc;
  xdec &d = r.d;
  if (const unsigned char *v = xd_opaque_fixed(&d, 8)) memcpy(verf, v, 8);
  int n = 0;
  for (;;) {
    const int more = xd_bool(&d);
    if (!xd_ok(&d) || !more) break;
    const uint64_t next = xd_u64(&d);
    size_t namen = 0;
    const unsigned char *name = xd_opaque(&d, &namen, kMaxName);
    v4_attrs at;
    if (!xd_ok(&d) || !dec4_fattr(&d, &at)) {
      if (xd_ok(&d)) d.err = 1;
      break;
    }
    if (++n > kMaxPageEntries) {
      d.err = 2;
      break;
    }
    *cookie = next;
    if ((rc = sink->add(sink->ctx, next, name, namen, at)) != NX_OK) return rc;
  }
  if (xd_ok(&d)) *eof = xd_bool(&d);
  if (!xd_ok(&d)) return limit_or_proto(s, &d, "READDIR");
  if (n == 0 && !*eof) return nx_fail(s, NX_EPROTO, "server returned an empty page without EOF");
  return NX_OK;
}
