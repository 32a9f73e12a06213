// The NFS v4.0 state a session makes on the server when it must: one client id
// (SETCLIENTID and its confirmation), one open owner with its sequence numbers, and an
// open for reading (share access READ, deny NONE, no create) per file whose anonymous
// READs were refused; CLOSE when the host closes the file, DELEGRETURN of any delegation
// granted anyway, and the client and its opens set up again after a lost lease.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <algorithm>
#include <string>

#include "client/v4.h"

namespace {

constexpr int kCloseTimeoutMs = 3000;
constexpr int kOpenTries = 4;

// The statuses after which a sequence-numbered operation did not use its number up.
bool seqid_kept(uint32_t st) {
  switch (st) {
  case NFS4ERR_STALE_CLIENTID:
  case NFS4ERR_STALE_STATEID:
  case NFS4ERR_BAD_STATEID:
  case NFS4ERR_BAD_SEQID:
  case NFS4ERR_BADXDR:
  case NFS4ERR_RESOURCE:
  case NFS4ERR_NOFILEHANDLE:
  case NFS4ERR_MOVED:
    return true;
  default:
    return false;
  }
}

// After a COMPOUND with a sequence-numbered operation `op`: its number is used up when
// the server ran it (it has a result) with any status but those above.
void after_seqid_op(nx_v4 *v, const v4_res &r, uint32_t op) {
  if (r.op == op && !seqid_kept(r.op_status)) v->seqid++;
}

void new_owner(nx_v4 *v) {
  v->owners++;
  snprintf(v->owner, sizeof v->owner, "kvnfsc-reader-%d", v->owners);
  v->seqid = 0;
}

uint64_t now_ns() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// SETCLIENTID and SETCLIENTID_CONFIRM: a new client id, and a new owner under it.
int set_client(nx_sess *s, nx_v4 *v, int64_t deadline) {
  v->have_client = false;
  for (int attempt = 0; attempt < 2; attempt++) {
    v->clients++;
    // The id names this session's record uniquely; the verifier tells this instance.
    snprintf(v->id, sizeof v->id, "kvnfsc %s %p %d %llu", s->stamp_host, static_cast<void *>(v),
             v->clients, static_cast<unsigned long long>(now_ns()));
    const uint64_t t = now_ns();
    for (int i = 0; i < 8; i++)
      v->verf[i] = static_cast<unsigned char>(t >> (56 - 8 * i));
    v4_args q;
    enc4_setclientid(&q, v->verf, v->id, strlen(v->id));
    v4_res r;
    int rc = v4_call(s, &q, &r, deadline, true);
    if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_SETCLIENTID);
    if (rc != NX_OK && r.op_status == NFS4ERR_CLID_INUSE) continue;
    if (rc != NX_OK) return rc;
    const uint64_t clientid = xd_u64(&r.d);
    const unsigned char *confirm = xd_opaque_fixed(&r.d, 8);
    if (!confirm || !xd_ok(&r.d)) return limit_or_proto(s, &r.d, "SETCLIENTID");
    unsigned char conf[8];
    memcpy(conf, confirm, 8);
    v4_args c;
    enc4_setclientid_confirm(&c, clientid, conf);
    v4_res cr;
    rc = v4_call(s, &c, &cr, deadline, true);
    if (rc == NX_OK) rc = v4_res_next(s, &cr, OP4_SETCLIENTID_CONFIRM);
    if (rc != NX_OK) return rc;
    v->clientid = clientid;
    v->have_client = true;
    new_owner(v);
    nx_log(NX_LOG_INFO, "NFS v4.0 client id set up with %s", s->host);
    return NX_OK;
  }
  return nx_fail(s, NX_ESERVER, "SETCLIENTID: NFS4ERR_CLID_INUSE");
}

// The folder of a path and its last name as the server's bytes (the spelling this
// session handed out, or the name in the session's charset).
int parent_and_name(nx_sess *s, const char *path, nx_fh *dir, std::string *name) {
  comps c{};
  int rc = split_path(s, path, &c);
  if (rc != NX_OK) return rc;
  if (c.n == 0) {
    comps_free(&c);
    return nx_fail(s, NX_EISDIR, "is a directory");
  }
  std::string parent;
  for (int i = 0; i + 1 < c.n; i++)
    (parent += '/') += c.c[i];
  const std::string last = c.c[c.n - 1];
  comps_free(&c);
  rc = nx_resolve(s, parent.c_str(), dir, nullptr);
  if (rc != NX_OK) return rc;
  nbuf_guard raw;
  if (nx_spell_find(s, dir, last.c_str(), &raw.b)) {
    name->assign(reinterpret_cast<const char *>(raw.b.p), raw.b.n);
    return NX_OK;
  }
  size_t n = 0;
  heap_guard<char> bytes{nx_from_utf8(last.c_str(), s->opt.charset, &n)};
  if (!bytes.p)
    return nx_fail(s, NX_ECHARSET, "a path component is not representable in the server charset");
  name->assign(bytes.p, n);
  return NX_OK;
}

// An open_delegation4 of the OPEN result: its type and stateid, the rest skipped.
bool dec_delegation(xdec *d, uint32_t *type, v4_stateid *sid) {
  *type = xd_u32(d);
  if (*type == OPEN_DELEGATE_NONE) return xd_ok(d) != 0;
  if (*type != 1 && *type != 2) return false;
  dec4_stateid(d, sid);
  (void)xd_bool(d); // recall
  if (*type == 2) { // space limit: by size, or blocks and their size
    const uint32_t by = xd_u32(d);
    if (by == 1)
      (void)xd_u64(d);
    else {
      (void)xd_u32(d);
      (void)xd_u32(d);
    }
  }
  (void)xd_u32(d); // the ACE: type, flag, mask, who
  (void)xd_u32(d);
  (void)xd_u32(d);
  size_t n = 0;
  (void)xd_opaque(d, &n, 1024);
  return xd_ok(d) != 0;
}

// An OPEN result after its head: stateid, change_info4, rflags, attrset, delegation.
bool dec_open_res(xdec *d, v4_stateid *sid, uint32_t *rflags, uint32_t *dtype, v4_stateid *dsid) {
  dec4_stateid(d, sid);
  (void)xd_bool(d);
  (void)xd_u64(d);
  (void)xd_u64(d);
  *rflags = xd_u32(d);
  const uint32_t words = xd_u32(d);
  if (!xd_ok(d) || words > 8) return false;
  for (uint32_t i = 0; i < words; i++)
    (void)xd_u32(d);
  return dec_delegation(d, dtype, dsid);
}

// A delegation is never asked for: one granted anyway goes back at once. Its failure
// is not the open's.
void return_delegation(nx_sess *s, const nx_fh *fh, const v4_stateid &dsid, int64_t deadline) {
  char keep[sizeof s->last_err];
  memcpy(keep, s->last_err, sizeof keep);
  const int code = s->last_code;
  v4_args q;
  enc4_putfh(&q, fh);
  enc4_delegreturn(&q, dsid);
  v4_res r;
  int rc = v4_call(s, &q, &r, deadline, true);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_DELEGRETURN);
  if (rc != NX_OK) nx_log(NX_LOG_WARN, "a delegation could not be returned: %s", s->last_err);
  memcpy(s->last_err, keep, sizeof keep);
  s->last_code = code;
}

// One OPEN of name in dir, then OPEN_CONFIRM when asked: the stateid and the file's
// handle; *st is the status of the operation that failed.
int open_once(nx_sess *s, nx_v4 *v, const nx_fh *dir, const std::string &name, int64_t deadline,
              v4_stateid *sid, nx_fh *file, uint32_t *st) {
  v4_args q;
  enc4_putfh(&q, dir);
  enc4_open(&q, v->seqid, OPEN4_SHARE_ACCESS_READ, 0, v->clientid, v->owner, strlen(v->owner),
            OPEN4_NOCREATE, name.data(), name.size());
  enc4_getfh(&q);
  v4_res r;
  int rc = v4_call(s, &q, &r, deadline, false);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_OPEN);
  after_seqid_op(v, r, OP4_OPEN);
  *st = r.op_status;
  if (rc != NX_OK) return rc;
  uint32_t rflags = 0, dtype = 0;
  v4_stateid dsid{};
  if (!dec_open_res(&r.d, sid, &rflags, &dtype, &dsid)) return limit_or_proto(s, &r.d, "OPEN");
  if ((rc = v4_res_next(s, &r, OP4_GETFH)) != NX_OK) return rc;
  if (!dec_fh4(&r.d, file)) return limit_or_proto(s, &r.d, "GETFH");
  if (dtype != OPEN_DELEGATE_NONE) return_delegation(s, file, dsid, deadline);
  if ((rflags & OPEN4_RESULT_CONFIRM) == 0) return NX_OK;
  v4_args c;
  enc4_putfh(&c, file);
  enc4_open_confirm(&c, *sid, v->seqid);
  v4_res cr;
  rc = v4_call(s, &c, &cr, deadline, false);
  if (rc == NX_OK) rc = v4_res_next(s, &cr, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &cr, OP4_OPEN_CONFIRM);
  after_seqid_op(v, cr, OP4_OPEN_CONFIRM);
  *st = cr.op_status;
  if (rc != NX_OK) return rc;
  dec4_stateid(&cr.d, sid);
  if (!xd_ok(&cr.d)) return limit_or_proto(s, &cr.d, "OPEN_CONFIRM");
  return NX_OK;
}

// The open by name, riding out the server's grace period and delays, a lost lease and
// an owner whose sequence went wrong, within the deadline.
int open_by_name(nx_sess *s, nx_v4 *v, const nx_fh *dir, const std::string &name, int64_t deadline,
                 v4_stateid *sid, nx_fh *file) {
  int busy = 0;
  for (int tries = 0;; tries++) {
    if (!v->have_client) {
      const int rc = set_client(s, v, deadline);
      if (rc != NX_OK) return rc;
    }
    uint32_t st = NFS4_OK;
    const int rc = open_once(s, v, dir, name, deadline, sid, file, &st);
    if (rc == NX_OK || tries + 1 >= kOpenTries || nx_now_ms() >= deadline) return rc;
    if (st == NFS4ERR_EXPIRED || st == NFS4ERR_STALE_CLIENTID) {
      v->have_client = false;
    } else if (st == NFS4ERR_BAD_SEQID) {
      new_owner(v);
    } else if (st == NFS4ERR_GRACE || st == NFS4ERR_DELAY) {
      if (!busy_retry(s, &busy)) return nx_cancelled() ? fail_cancelled(s) : rc;
    } else {
      return rc;
    }
  }
}

} // namespace

nx_v4 *v4_state(nx_sess *s) {
  if (!s->v4) {
    s->v4 = static_cast<nx_v4 *>(calloc(1, sizeof(nx_v4)));
    if (!s->v4) nx_fail(s, NX_ENOMEM, "out of memory");
  }
  return s->v4;
}

void v4_state_free(nx_sess *s) {
  nx_v4 *v = s->v4;
  if (!v) return;
  for (int i = 0; i < v->nopens; i++)
    free(v->opens[i].path);
  free(v->opens);
  free(v);
  s->v4 = nullptr;
}

v4_open *v4_open_of(nx_sess *s, const nx_fh *fh) {
  nx_v4 *v = s->v4;
  if (!v) return nullptr;
  for (int i = 0; i < v->nopens; i++)
    if (v->opens[i].fh.n == fh->n && memcmp(v->opens[i].fh.d, fh->d, fh->n) == 0)
      return &v->opens[i];
  return nullptr;
}

void v4_forget_open(nx_sess *s, const nx_fh *fh) {
  v4_open *o = v4_open_of(s, fh);
  if (!o) return;
  nx_v4 *v = s->v4;
  free(o->path);
  const int last = --v->nopens;
  if (o != &v->opens[last]) *o = v->opens[last];
}

v4_open *v4_open_file(nx_sess *s, const nx_fh *fh, const char *path, int64_t deadline, int *rc) {
  nx_v4 *v = v4_state(s);
  if (!v) {
    *rc = NX_ENOMEM;
    return nullptr;
  }
  if (!path) {
    *rc = nx_fail(
        s, NX_EACCES,
        "READ: the server refuses reads without an open, and the file has no path to open it by");
    return nullptr;
  }
  nx_fh dir{};
  std::string name;
  *rc = parent_and_name(s, path, &dir, &name);
  if (*rc != NX_OK) return nullptr;
  v4_stateid sid{};
  nx_fh file{};
  *rc = open_by_name(s, v, &dir, name, deadline, &sid, &file);
  if (*rc != NX_OK) return nullptr;
  v4_forget_open(s, fh);
  v4_forget_open(s, &file);
  heap_guard<char> copy{nx_strdup(path)};
  if (!copy.p || !nx_room(v->opens, v->nopens)) {
    *rc = nx_fail(s, NX_ENOMEM, "out of memory");
    return nullptr;
  }
  v4_open &o = v->opens[v->nopens++];
  o.fh = file;
  o.sid = sid;
  o.path = copy.release();
  return &o;
}

int v4_recover(nx_sess *s, int64_t deadline) {
  nx_v4 *v = v4_state(s);
  if (!v) return NX_ENOMEM;
  nx_log(NX_LOG_WARN,
         "the NFS v4.0 lease with %s was lost: the client and its opens are set up again", s->host);
  int rc = set_client(s, v, deadline);
  if (rc != NX_OK) return rc;
  // Each open made again by name; those that cannot be are dropped, the rest moved up.
  int kept = 0;
  for (int i = 0; i < v->nopens; i++) {
    v4_open o = v->opens[i];
    nx_fh dir{};
    std::string name;
    rc = parent_and_name(s, o.path, &dir, &name);
    if (rc == NX_OK) rc = open_by_name(s, v, &dir, name, deadline, &o.sid, &o.fh);
    if (rc == NX_OK)
      v->opens[kept++] = o;
    else
      free(o.path);
  }
  v->nopens = kept;
  return NX_OK;
}

namespace {

// CLOSE of one open, its failure only logged and the session's recorded failure kept.
// False when the server did not answer (the COMPOUND itself failed).
bool close_one(nx_sess *s, nx_v4 *v, const v4_open &o, int64_t deadline) {
  v4_args q;
  enc4_putfh(&q, &o.fh);
  enc4_close(&q, v->seqid, o.sid);
  char keep[sizeof s->last_err];
  memcpy(keep, s->last_err, sizeof keep);
  const int code = s->last_code;
  const int64_t fails = s->nfails;
  v4_res r;
  int rc = v4_call(s, &q, &r, deadline, false);
  const bool answered = rc == NX_OK;
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_CLOSE);
  after_seqid_op(v, r, OP4_CLOSE);
  if (rc != NX_OK) nx_log(NX_LOG_WARN, "CLOSE of an open file was not answered: %s", s->last_err);
  memcpy(s->last_err, keep, sizeof keep);
  s->last_code = code;
  s->nfails = fails;
  return answered;
}

} // namespace

void nx_file_closed(nx_sess *s, const nx_fh *fh) {
  if (s->vers == 4) v4_file_closed(s, fh);
}

void v4_file_closed(nx_sess *s, const nx_fh *fh) {
  v4_open *o = v4_open_of(s, fh);
  if (!o || !s->tx) {
    v4_forget_open(s, fh);
    return;
  }
  const v4_open gone = *o;
  o->path = nullptr;
  v4_forget_open(s, fh);
  // Nobody waits for a close: a short bound.
  (void)close_one(s, s->v4, gone, nx_close_deadline(s));
  free(gone.path);
}

int64_t nx_close_deadline(const nx_sess *s) {
  return nx_now_ms() + std::min(s->timeout_ms, kCloseTimeoutMs);
}

void nx_close_opens(nx_sess *s, int64_t deadline) {
  nx_v4 *v = s->v4;
  if (!v || v->nopens == 0) return;
  // Once one CLOSE goes unanswered (or the host cancels) the server is taken for gone:
  // the rest are only forgotten, so that a dead server costs one wait, not one per file.
  bool sending = s->tx != nullptr && s->vers == 4;
  for (int i = 0; i < v->nopens; i++) {
    if (sending && (nx_now_ms() >= deadline || nx_cancelled())) sending = false;
    if (sending && !close_one(s, v, v->opens[i], deadline)) sending = false;
    free(v->opens[i].path);
  }
  v->nopens = 0;
}
