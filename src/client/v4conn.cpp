// An NFS v4.0 session's connection and mount: straight to the NFS port (no portmapper,
// no MOUNT), the choice between v3 and v4 for "auto" sessions, the exports as the
// junctions of the server's pseudo-filesystem, mounting by LOOKUPs from the root, and
// the single-object calls (GETATTR, LOOKUP, READLINK, the file system's limits).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/v4.h"

namespace {

constexpr int kAutoProbeMs = 3000;
constexpr int kMaxLookupsPerCall = 12; // with PUTROOTFH/PUTFH, GETFH and GETATTR: 15 operations
constexpr int kMaxJunctionDepth = 16;
// Below an export's root, folders are looked through for exports nested in them (a NAS
// showing /share and /share/video) this many levels down, each for this many READDIR
// pages at most: an export's whole tree is not walked to list the exports.
constexpr int kNestedLevels = 2;
constexpr int kNestedPages = 4;
constexpr int kNestedFolders = 256; // folders of exports looked through, over all exports
constexpr int kMaxPseudoDirs = 1000;
constexpr size_t kMaxLinkTarget = 4096;
constexpr uint32_t kMaxRsize = 1048576;
constexpr uint32_t kDirPref = 65536; // no v4 attribute: the READDIR size the client asks for

int64_t deadline_of(const nx_sess *s) {
  return nx_now_ms() + s->timeout_ms;
}

uint32_t clamp32(uint64_t v, uint32_t max) {
  return v == 0 ? max : static_cast<uint32_t>(std::min<uint64_t>(v, max));
}

} // namespace

int v4_connect(nx_sess *s) {
  s->vers = 4;
  s->mount_port = 0;
  s->mount_udp = 0;
  s->nfs_port = s->opt.fixed_nfs_port ? s->opt.fixed_nfs_port : NX_V4_PORT;
  // The first COMPOUND asks for the pseudo root's type: a server that answers speaks v4.0.
  v4_args a;
  enc4_putrootfh(&a);
  enc4_getattr(&a, v4_bitmap2{{1u << FATTR4_TYPE, 0}});
  v4_res r;
  int rc = v4_call(s, &a, &r, deadline_of(s), true);
  if (rc == NX_ENOTSUP || rc == NX_ENOPROG)
    return nx_fail(s, rc, "NFS v4.0 is not served on port %d of %s (%s)", s->nfs_port, s->host,
                   s->last_err);
  if (r.status == NFS4ERR_MINOR_VERS_MISMATCH)
    return nx_fail(s, NX_ENOTSUP, "the server on port %d does not speak NFS v4.0", s->nfs_port);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTROOTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_GETATTR);
  return rc;
}

// v3 when the portmapper registers MOUNT v3 and NFS v3 over TCP within min(time-out, 3 s);
// else v4.0 on the NFS port, the reason noted for the host.
int v4_auto_connect(nx_sess *s) {
  const int64_t deadline = nx_now_ms() + std::min(s->timeout_ms, kAutoProbeMs);
  char why[sizeof s->last_err] = "";
  uint32_t mport = static_cast<uint32_t>(s->opt.fixed_mount_port);
  int mudp = 0;
  int rc = NX_OK;
  if (!mport) {
    rc = getport_until(s, PROG_MOUNT, IPPROTO_TCP_NUM, deadline, &mport);
    if (rc == NX_OK && mport == 0) {
      mudp = 1;
      rc = getport_until(s, PROG_MOUNT, IPPROTO_UDP_NUM, deadline, &mport);
    }
    if (rc == NX_OK && mport == 0) snprintf(why, sizeof why, "MOUNT v3 is not registered");
  }
  uint32_t nport = static_cast<uint32_t>(s->opt.fixed_nfs_port);
  if (rc == NX_OK && mport && !nport) {
    rc = getport_until(s, PROG_NFS, IPPROTO_TCP_NUM, deadline, &nport);
    if (rc == NX_OK && nport == 0) snprintf(why, sizeof why, "NFS v3 over TCP is not registered");
  }
  if (rc == NX_ECANCELLED) return rc;
  if (rc == NX_OK && mport && nport) {
    s->vers = 3;
    s->mount_port = static_cast<int>(mport);
    s->mount_udp = mudp;
    s->nfs_port = static_cast<int>(nport);
    return NX_OK;
  }
  if (rc != NX_OK) snprintf(why, sizeof why, "the portmapper did not answer (%.400s)", s->last_err);
  rc = v4_connect(s);
  if (rc != NX_OK) return rc;
  nx_note(s, "%s: connected with NFS v4.0 on port %d instead of v3", why, s->nfs_port);
  nx_log(NX_LOG_INFO, "%s on %s: NFS v4.0 on port %d", why, s->host, s->nfs_port);
  return NX_OK;
}

int v4_getattr_all(nx_sess *s, const nx_fh *fh, v4_attrs *out) {
  v4_args q;
  enc4_putfh(&q, fh);
  enc4_getattr(&q, v4_obj_attrs);
  v4_res r;
  int rc = v4_call(s, &q, &r, deadline_of(s), true);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_GETATTR);
  if (rc != NX_OK) return rc;
  if (!dec4_fattr(&r.d, out) || !out->has_type) return limit_or_proto(s, &r.d, "GETATTR");
  return NX_OK;
}

int v4_getattr(nx_sess *s, const nx_fh *fh, nx_attr *a) {
  v4_attrs at;
  const int rc = v4_getattr_all(s, fh, &at);
  if (rc == NX_OK) *a = at.a;
  return rc;
}

int v4_lookup(nx_sess *s, const nx_fh *dir, const void *name, size_t n, nx_fh *out, nx_attr *a) {
  v4_args q;
  enc4_putfh(&q, dir);
  enc4_lookup(&q, name, n);
  enc4_getfh(&q);
  enc4_getattr(&q, v4_obj_attrs);
  v4_res r;
  int rc = v4_call(s, &q, &r, deadline_of(s), true);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_LOOKUP);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_GETFH);
  if (rc != NX_OK) return rc;
  if (!dec_fh4(&r.d, out)) return limit_or_proto(s, &r.d, "GETFH");
  rc = v4_res_next(s, &r, OP4_GETATTR);
  if (rc != NX_OK) return rc;
  v4_attrs at;
  if (!dec4_fattr(&r.d, &at) || !at.has_type) return limit_or_proto(s, &r.d, "GETATTR");
  *a = at.a;
  return NX_OK;
}

int v4_readlink(nx_sess *s, const nx_fh *fh, char **out) {
  v4_args q;
  enc4_putfh(&q, fh);
  enc4_readlink(&q);
  v4_res r;
  int rc = v4_call(s, &q, &r, deadline_of(s), true);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_READLINK);
  if (rc != NX_OK) return rc;
  size_t n = 0;
  const unsigned char *p = xd_opaque(&r.d, &n, kMaxLinkTarget);
  if (!xd_ok(&r.d)) return limit_or_proto(s, &r.d, "READLINK");
  char *t = nx_to_utf8(p, n, s->opt.charset);
  if (!t) return nx_fail(s, NX_ENOMEM, "out of memory");
  *out = t;
  return NX_OK;
}

namespace {

// The transfer limits FSINFO gives over v3, from the file system's attributes: READ and
// WRITE sizes from maxread and maxwrite; the READDIR size and READ multiple have no v4
// attribute and are the client's own.
void take_fs_attrs(nx_sess *s, const v4_attrs &at) {
  s->rtmax = clamp32(at.maxread, UINT32_MAX);
  s->rtpref = clamp32(at.maxread, kMaxRsize);
  s->rtmult = 4096;
  s->wtmax = clamp32(at.maxwrite, UINT32_MAX);
  s->wtpref = clamp32(at.maxwrite, kMaxRsize);
  s->dtpref = kDirPref;
  s->maxfilesize = at.maxfilesize;
  s->fsprops = at.fsprops;
  s->have_fsinfo = 1;
}

// The handle and the file system's attributes of the folder reached by LOOKUPs of comps
// from the root, a dozen per COMPOUND.
int walk_down(nx_sess *s, const std::vector<std::string> &comps, nx_fh *out, v4_attrs *at) {
  nx_fh cur{};
  size_t i = 0;
  bool first = true;
  do {
    v4_args q;
    if (first)
      enc4_putrootfh(&q);
    else
      enc4_putfh(&q, &cur);
    const size_t end = std::min(comps.size(), i + kMaxLookupsPerCall);
    for (size_t k = i; k < end; k++)
      enc4_lookup(&q, comps[k].data(), comps[k].size());
    enc4_getfh(&q);
    enc4_getattr(&q, v4_fs_attrs);
    v4_res r;
    int rc = v4_call(s, &q, &r, deadline_of(s), true);
    if (rc == NX_OK) rc = v4_res_next(s, &r, first ? OP4_PUTROOTFH : OP4_PUTFH);
    for (size_t k = i; k < end && rc == NX_OK; k++)
      rc = v4_res_next(s, &r, OP4_LOOKUP);
    if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_GETFH);
    if (rc != NX_OK) return rc;
    if (!dec_fh4(&r.d, &cur)) return limit_or_proto(s, &r.d, "GETFH");
    if ((rc = v4_res_next(s, &r, OP4_GETATTR)) != NX_OK) return rc;
    if (!dec4_fattr(&r.d, at) || !at->has_type) return limit_or_proto(s, &r.d, "GETATTR");
    i = end;
    first = false;
  } while (i < comps.size());
  *out = cur;
  return NX_OK;
}

// The components of an export path as the server's bytes.
int path_comps(nx_sess *s, const char *path, std::vector<std::string> *out) {
  const char *p = path;
  while (*p) {
    while (*p == '/')
      p++;
    const char *end = p;
    while (*end && *end != '/')
      end++;
    if (end == p) break;
    std::string text(p, static_cast<size_t>(end - p));
    if (text == "." || text == "..")
      return nx_fail(s, NX_EUNSAFE, "'.' and '..' are not allowed in an export path");
    size_t n = 0;
    heap_guard<char> raw{nx_from_utf8(text.c_str(), s->opt.charset, &n)};
    if (!raw.p)
      return nx_fail(s, NX_ECHARSET, "export path is not representable in the server charset");
    out->emplace_back(raw.p, n);
    p = end;
  }
  return NX_OK;
}

} // namespace

int v4_fsinfo(nx_sess *s) {
  if (!s->mounted) return nx_fail(s, NX_ENOTCONN, "not mounted");
  v4_args q;
  enc4_putfh(&q, &s->root);
  enc4_getattr(&q, v4_fs_attrs);
  v4_res r;
  int rc = v4_call(s, &q, &r, deadline_of(s), true);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_PUTFH);
  if (rc == NX_OK) rc = v4_res_next(s, &r, OP4_GETATTR);
  if (rc != NX_OK) return rc;
  v4_attrs at;
  if (!dec4_fattr(&r.d, &at)) return limit_or_proto(s, &r.d, "GETATTR");
  take_fs_attrs(s, at);
  return NX_OK;
}

int v4_mount(nx_sess *s, const char *path) {
  std::vector<std::string> comps;
  int rc = path_comps(s, path, &comps);
  if (rc != NX_OK) return rc;
  // Copied before the unmount: the path may be the session's own export_path.
  heap_guard<char> copy{nx_strdup(path)};
  if (!copy.p) return nx_fail(s, NX_ENOMEM, "out of memory");
  nx_ra_free(s);
  if (s->mounted) nx_umount(s);
  nx_fh root{};
  v4_attrs at;
  rc = walk_down(s, comps, &root, &at);
  if (rc != NX_OK) return rc;
  if (at.a.type != NF3DIR) return nx_fail(s, NX_ENOTDIR, "the export path is not a folder");
  free(s->export_raw);
  s->export_raw = nullptr; // nothing to unmount over v4
  s->export_rawn = 0;
  s->root = root;
  free(s->export_path);
  s->export_path = copy.release();
  s->mounted = 1;
  cache_clear(s);
  take_fs_attrs(s, at);
  s->last_code = 0;
  s->last_err[0] = 0;
  nx_log(NX_LOG_INFO,
         "mounted an export of %s over NFS v4.0: READ size %u, root handle of %u bytes", s->host,
         nx_rsize(s), s->root.n);
  nx_log(NX_LOG_DEBUG, "mounted %s", s->export_path);
  return NX_OK;
}

// ---- Exports: the junctions of the pseudo-filesystem --------------------------------

namespace {

struct pseudo_dir {
  nx_fh fh;
  std::string path; // UTF-8, "" for the root
  int depth;
  uint64_t fsid_major, fsid_minor;
  int below = -1; // levels below the export root it lies in; -1 in the pseudo-filesystem
};

struct walk_state {
  nx_sess *s;
  const pseudo_dir *dir;
  std::vector<pseudo_dir> *queue;
  std::vector<std::string> *found;
  int entries;
};

int on_entry(void *ctx, uint64_t, const unsigned char *name, size_t n, const v4_attrs &at) {
  auto *w = static_cast<walk_state *>(ctx);
  w->entries++;
  if (at.rdattr_error != 0 || at.a.type != NF3DIR || !at.has_fh) return NX_OK;
  heap_guard<char> text{nx_to_utf8(name, n, w->s->opt.charset)};
  if (!text.p) return nx_fail(w->s, NX_ENOMEM, "out of memory");
  std::string path = w->dir->path + "/" + text.p;
  const bool junction = at.fsid_major != w->dir->fsid_major || at.fsid_minor != w->dir->fsid_minor;
  if (junction) w->found->push_back(path);
  // An export's root is looked through for nested ones, a few levels down.
  const int below = junction ? 0 : w->dir->below < 0 ? -1 : w->dir->below + 1;
  if (w->dir->depth < kMaxJunctionDepth && below <= kNestedLevels)
    w->queue->push_back(
        pseudo_dir{at.fh, path, w->dir->depth + 1, at.fsid_major, at.fsid_minor, below});
  return NX_OK;
}

// Lists one folder: its junctions (folders of another fsid than its own) into *found, its
// subfolders to look through into *queue. A folder of an export, for a few pages only.
int walk_pseudo(nx_sess *s, const pseudo_dir &d, std::vector<pseudo_dir> *queue,
                std::vector<std::string> *found, int *entries) {
  walk_state w{s, &d, queue, found, 0};
  v4_dir_sink sink{&w, on_entry};
  uint64_t cookie = 0;
  unsigned char verf[8] = {};
  int eof = 0;
  for (int page = 0; !eof; page++) {
    if (d.below >= 0 && page >= kNestedPages) break;
    if (page >= 1000) return nx_fail(s, NX_ELIMIT, "too many READDIR pages");
    v4_attrs da;
    const int rc = v4_readdir_page(s, &d.fh, &cookie, verf, &sink, &eof, &da);
    if (rc != NX_OK) return rc;
  }
  *entries = w.entries;
  return NX_OK;
}

} // namespace

int v4_exports(nx_sess *s, nx_export **out, int *n) {
  *out = nullptr;
  *n = 0;
  if (!s->connected) return nx_fail(s, NX_ENOTCONN, "not connected");
  std::vector<pseudo_dir> queue;
  std::vector<std::string> found;
  v4_attrs root_at;
  nx_fh root{};
  int rc = walk_down(s, {}, &root, &root_at);
  if (rc != NX_OK) return rc;
  queue.push_back(pseudo_dir{root, "", 0, root_at.fsid_major, root_at.fsid_minor});
  int root_entries = 0, pseudo_dirs = 0, export_dirs = 0;
  for (size_t i = 0; i < queue.size(); i++) {
    const pseudo_dir d = queue[i];
    if (d.below >= 0 && ++export_dirs > kNestedFolders) continue;
    if (d.below < 0 && ++pseudo_dirs > kMaxPseudoDirs)
      return nx_fail(s, NX_ELIMIT, "the pseudo-filesystem has more than %d folders",
                     kMaxPseudoDirs);
    int entries = 0;
    rc = walk_pseudo(s, d, &queue, &found, &entries);
    if (rc == NX_EACCES && i > 0) continue; // a folder this client may not see
    // A folder of an export that cannot be listed hides no export this client can reach.
    if (rc != NX_OK && d.below >= 0 && rc != NX_ENOMEM && rc != NX_ECANCELLED) continue;
    if (rc != NX_OK) return rc;
    if (i == 0) root_entries = entries;
  }
  // No junction under a root that holds something: the root is the export itself.
  if (found.empty() && root_entries > 0) found.emplace_back("/");
  std::sort(found.begin(), found.end());
  auto *v = static_cast<nx_export *>(calloc(found.empty() ? 1 : found.size(), sizeof(nx_export)));
  if (!v) return nx_fail(s, NX_ENOMEM, "out of memory");
  for (size_t i = 0; i < found.size(); i++) {
    v[i].path = nx_strdup(found[i].c_str());
    if (!v[i].path) {
      nx_exports_free(v, static_cast<int>(i));
      return nx_fail(s, NX_ENOMEM, "out of memory");
    }
  }
  *out = v;
  *n = static_cast<int>(found.size());
  return NX_OK;
}
