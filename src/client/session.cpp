// The session record's defaults and release, result-code texts, failure recording, and the
// mapping of NFS and MOUNT status values to result codes.
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <mutex>

#include "client/client.h"
#include "client/mcache.h"
#include "client/v4.h"

namespace {

struct code_row {
  int code;
  const char *text;
};

constexpr code_row code_rows[] = {
#define KV_CODE_ROW(name, value, text) {value, text},
    KVNFSC_CODE_LIST(KV_CODE_ROW)
#undef KV_CODE_ROW
};

} // namespace

const char *nx_code_text(int code) {
  for (const auto &r : code_rows)
    if (r.code == code) return r.text;
  return "unknown error";
}

void nx_opts_init(nx_opts *o) {
  *o = nx_opts{};
  o->charset = CS_UTF8;
  o->pipeline = 8;
  o->hidden_mode = 1;
  o->reconnect = 1;
  o->nfs_version = 3;
}

namespace {

void conn_init(nx_conn *c) {
  *c = nx_conn{};
  c->timeout_ms = 60000;
  c->secure = 1;
  c->jukebox_retries = 5;
  c->sleep_ms = nx_sleep_ms;
  c->faults.last_recovery_ms = -1;
  // Sessions made in the same second start from the same XID seed.
  c->xid = static_cast<uint32_t>(static_cast<uint64_t>(time(nullptr)) * 2654435761u);
}

} // namespace

void nx_sess_init(nx_sess *s) {
  *s = nx_sess{};
  conn_init(s);
  nx_opts_init(&s->opt);
}

void nx_sess_free(nx_sess *s) {
  nx_mcache_release(s);
  nx_read_bufs_free(s);
  nx_ra_free(s);
  v4_state_free(s);
  free(s->export_path);
  s->export_path = nullptr;
  free(s->export_raw);
  s->export_raw = nullptr;
  if (s->tx && s->own_tx && s->tx->destroy) s->tx->destroy(s->tx);
  s->tx = nullptr;
}

// The connection and the mount start afresh; the options and the failure recorded last
// are the third record and the host's, untouched.
void nx_sess_reset(nx_sess *s) {
  nx_sess_free(s);
  conn_init(s);
  static_cast<nx_mnt &>(*s) = nx_mnt{};
}

int nx_sess_clone(nx_sess *w, const nx_sess *from, uint32_t salt) {
  nx_mcache_release(w);
  w->mc = from->mc;
  w->own_mc = 0;
  w->opt = from->opt;
  memcpy(w->host, from->host, sizeof w->host);
  memcpy(w->stamp_host, from->stamp_host, sizeof w->stamp_host);
  w->uid = from->uid;
  w->gid = from->gid;
  w->timeout_ms = from->timeout_ms;
  w->secure = from->secure;
  w->mount_port = from->mount_port;
  w->nfs_port = from->nfs_port;
  w->mount_udp = from->mount_udp;
  w->vers = from->vers; // a v4 worker makes its own client id and opens when it needs them
  w->connected = from->connected;
  w->xid = from->xid ^ (salt * 0x9E3779B9u);
  w->jukebox_retries = from->jukebox_retries;
  w->sleep_ms = from->sleep_ms;
  memcpy(w->live_ports, from->live_ports, sizeof w->live_ports);
  w->nlive = from->nlive;
  if (!from->mounted) return NX_OK;
  w->export_path = nx_strdup(from->export_path);
  w->export_raw = static_cast<char *>(malloc(from->export_rawn ? from->export_rawn : 1));
  if (!w->export_path || !w->export_raw) return nx_fail(w, NX_ENOMEM, "out of memory");
  if (from->export_raw) memcpy(w->export_raw, from->export_raw, from->export_rawn);
  w->export_rawn = from->export_rawn;
  w->root = from->root;
  w->rtmax = from->rtmax;
  w->rtpref = from->rtpref;
  w->rtmult = from->rtmult;
  w->wtmax = from->wtmax;
  w->wtpref = from->wtpref;
  w->dtpref = from->dtpref;
  w->maxfilesize = from->maxfilesize;
  w->fsprops = from->fsprops;
  w->have_fsinfo = from->have_fsinfo;
  w->no_plus = from->no_plus;
  w->mounted = 1;
  return NX_OK;
}

namespace {
// Fault texts are written by a session's thread and read by any thread's statistics.
std::mutex g_fault_text;
} // namespace

void nx_fault_text(const nx_conn *c, char *out, size_t n) {
  std::lock_guard<std::mutex> g(g_fault_text);
  snprintf(out, n, "%s", c->faults.last_fault);
}

void nx_fault_text_set(nx_conn *c, const char *text) {
  std::lock_guard<std::mutex> g(g_fault_text);
  snprintf(c->faults.last_fault, sizeof c->faults.last_fault, "%s", text);
}

int nx_fail(nx_sess *s, int code, const char *fmt, ...) {
  // Formatted apart first: an argument may be the session's own last_err.
  char msg[sizeof s->last_err] = "";
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  memcpy(s->last_err, msg, sizeof msg);
  s->last_code = code;
  s->nfails++;
  return code;
}

void nx_note(nx_sess *s, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(s->note, sizeof s->note, fmt, ap);
  va_end(ap);
}

namespace {

struct nfsstat_row {
  uint32_t st;
  const char *name;
  int code;
};

// Statuses with a name of their own; NXIO and NODEV keep the generic name.
constexpr nfsstat_row nfsstat_rows[] = {
    {NFS3_OK, "nfsstat3", NX_OK},
    {NFS3ERR_PERM, "NFS3ERR_PERM", NX_EACCES},
    {NFS3ERR_NOENT, "NFS3ERR_NOENT", NX_ENOENT},
    {NFS3ERR_IO, "NFS3ERR_IO", NX_ESERVER},
    {NFS3ERR_NXIO, "nfsstat3", NX_ENOENT},
    {NFS3ERR_ACCES, "NFS3ERR_ACCES", NX_EACCES},
    {NFS3ERR_NODEV, "nfsstat3", NX_ENOENT},
    {NFS3ERR_NOTDIR, "NFS3ERR_NOTDIR", NX_ENOTDIR},
    {NFS3ERR_ISDIR, "NFS3ERR_ISDIR", NX_EISDIR},
    {NFS3ERR_INVAL, "NFS3ERR_INVAL", NX_EPROTO},
    {NFS3ERR_NAMETOOLONG, "NFS3ERR_NAMETOOLONG", NX_EPROTO},
    {NFS3ERR_STALE, "NFS3ERR_STALE", NX_ESTALE},
    {NFS3ERR_BADHANDLE, "NFS3ERR_BADHANDLE", NX_ESTALE},
    {NFS3ERR_BAD_COOKIE, "NFS3ERR_BAD_COOKIE", NX_EPROTO},
    {NFS3ERR_NOTSUPP, "NFS3ERR_NOTSUPP", NX_ENOTSUP},
    {NFS3ERR_TOOSMALL, "NFS3ERR_TOOSMALL", NX_EPROTO},
    {NFS3ERR_SERVERFAULT, "NFS3ERR_SERVERFAULT", NX_ESERVER},
    {NFS3ERR_JUKEBOX, "NFS3ERR_JUKEBOX", NX_ESERVER},
};

const nfsstat_row *find_nfsstat(uint32_t st) {
  for (const auto &r : nfsstat_rows)
    if (r.st == st) return &r;
  return nullptr;
}

} // namespace

int nx_code_from_nfsstat(uint32_t st) {
  const nfsstat_row *r = find_nfsstat(st);
  return r ? r->code : NX_ESERVER;
}

const char *nfsstat_name(uint32_t st) {
  const nfsstat_row *r = find_nfsstat(st);
  return r ? r->name : "nfsstat3";
}

int nx_code_from_mntstat(uint32_t st) {
  switch (st) {
  case MNT3_OK:
    return NX_OK;
  case MNT3ERR_PERM:
  case MNT3ERR_ACCES:
    return NX_EACCES;
  case MNT3ERR_NOENT:
  case 19:
    return NX_ENOENT;
  case MNT3ERR_NOTDIR:
    return NX_ENOTDIR;
  case MNT3ERR_NOTSUPP:
    return NX_ENOTSUP;
  default:
    return NX_ESERVER;
  }
}
