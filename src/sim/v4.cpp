// NFS v4.0 side of the simulated server: the COMPOUND procedure over the same tree as
// NFS v3, with a pseudo-filesystem of the exports' paths above the exports' roots. Each
// operation runs on the current (and saved) handle; the first failing one ends the
// COMPOUND with its status. Every operation that would change the file system gets
// NFS4ERR_ROFS and changes nothing.
#include <string.h>

#include <string>
#include <vector>

#include "sim/server.h"
#include "wire/protocol.h"

namespace {

constexpr unsigned char kPseudoMagic[6] = {'F', 'A', 'K', 'E', 'P', 'S'};
constexpr uint32_t kMaxOps = 32;       // longer COMPOUNDs get NFS4ERR_RESOURCE
constexpr size_t kMaxReply = 4u << 20; // an operation that would pass it gets RESOURCE
constexpr size_t kMaxTag = 1024;
constexpr size_t kMaxOpaque = 1024;   // names, owners and client ids (decoding limit)
constexpr size_t kMaxComponent = 255; // longer names get NFS4ERR_NAMETOOLONG
constexpr size_t kMaxFh4 = 128;       // NFS4_FHSIZE
constexpr uint32_t kMaxRead = 1048576;
constexpr uint32_t kMaxReaddir = 1048576; // a READDIR reply is cut to this whatever maxcount says
constexpr uint32_t kPseudoMtime = 1700000000;
constexpr uint64_t kPseudoFsid = 1;
constexpr uint64_t kExportFsid = 42; // major number of every export's fsid, as fsid3

using pdir = v4_pdir;

// The instance's pseudo-filesystem, built on first use for the loaded tree.
const std::vector<pdir> &pseudo_tree(nx_sim &s) {
  std::vector<pdir> &v = s.v4.pseudo;
  if (!v.empty()) return v;
  v.push_back(pdir{"", -1, -1});
  const fserver &F = s.f;
  for (int i = 0; i < F.nex; i++) {
    const char *p = F.ex[i].path;
    int at = 0;
    while (*p) {
      while (*p == '/')
        p++;
      const char *end = p;
      while (*end && *end != '/')
        end++;
      if (end == p) break;
      std::string name(p, static_cast<size_t>(end - p));
      int found = -1;
      for (size_t k = 0; k < v.size(); k++)
        if (v[k].parent == at && v[k].name == name) found = static_cast<int>(k);
      if (found < 0) {
        v.push_back(pdir{name, at, -1});
        found = static_cast<int>(v.size() - 1);
      }
      at = found;
      p = end;
    }
    if (v[static_cast<size_t>(at)].ex < 0) v[static_cast<size_t>(at)].ex = i;
  }
  return v;
}

// An object the v4 side names: a node of an export's tree, or a pseudo directory.
struct obj {
  const fnode *n = nullptr;
  int pd = -1;
  bool set() const { return n || pd >= 0; }
  bool dir() const { return pd >= 0 || n->type == NF3DIR; }
  uint32_t type() const { return pd >= 0 ? NF3DIR : static_cast<uint32_t>(n->type); }
};

obj at_pdir(nx_sim &s, int pd) {
  const pdir &p = pseudo_tree(s)[static_cast<size_t>(pd)];
  if (p.ex >= 0) return obj{s.f.ex[p.ex].root, -1};
  return obj{nullptr, pd};
}

// The export a node belongs to, or -1.
int export_of(const fserver &F, const fnode *n) {
  while (n->parent)
    n = n->parent;
  for (int i = 0; i < F.nex; i++)
    if (F.ex[i].root == n) return i;
  return -1;
}

// The pseudo directory at which an export is joined, or -1.
int junction_of(nx_sim &s, int ex) {
  const std::vector<pdir> &v = pseudo_tree(s);
  for (size_t k = 0; k < v.size(); k++)
    if (v[k].ex == ex) return static_cast<int>(k);
  return -1;
}

// The pseudo directory standing at a node's place (its export's junction for an export's
// root, then by name below it), or -1: where an export nested in another's tree is joined.
int pdir_of(nx_sim &s, const fnode *n) {
  if (!n->parent) return junction_of(s, export_of(s.f, n));
  const int up = pdir_of(s, n->parent);
  if (up < 0 || !n->name) return -1;
  const std::vector<pdir> &v = pseudo_tree(s);
  for (size_t k = 0; k < v.size(); k++)
    if (v[k].parent == up && v[k].name.size() == n->namen &&
        memcmp(v[k].name.data(), n->name, n->namen) == 0)
      return static_cast<int>(k);
  return -1;
}

// The export joined at name in a folder of another export's tree (its root hides a
// folder of that name, as a file system mounted over it does): the pseudo directory, or -1.
int nested_at(nx_sim &s, const fnode *dir, const unsigned char *name, size_t n) {
  const int here = pdir_of(s, dir);
  if (here < 0) return -1;
  const std::vector<pdir> &v = pseudo_tree(s);
  for (size_t k = 0; k < v.size(); k++)
    if (v[k].parent == here && v[k].ex >= 0 && v[k].name.size() == n &&
        memcmp(v[k].name.data(), name, n) == 0)
      return static_cast<int>(k);
  return -1;
}

// The object at a pseudo directory's place: an export's root, the folder of an export's
// tree a nested export sits below, or the pseudo directory itself.
obj at_place(nx_sim &s, int pd) {
  const std::vector<pdir> &v = pseudo_tree(s);
  const pdir &p = v[static_cast<size_t>(pd)];
  if (p.ex >= 0 || p.parent < 0) return at_pdir(s, pd);
  const obj up = at_place(s, p.parent);
  if (!up.n) return at_pdir(s, pd);
  for (int i = 0; i < up.n->nkids; i++) {
    const fnode *k = up.n->kids[i];
    if (k->name && k->namen == p.name.size() && memcmp(k->name, p.name.data(), k->namen) == 0)
      return obj{k, -1};
  }
  return at_pdir(s, pd);
}

constexpr size_t kFhLen = NX_FAKE_FH_LEN;

void fh_of(const fserver &F, const obj &o, unsigned char out[kFhLen]) {
  if (o.n) {
    sim_fh(F, o.n, out);
    return;
  }
  memset(out, 0, kFhLen);
  memcpy(out, kPseudoMagic, sizeof kPseudoMagic);
  out[7] = static_cast<unsigned char>(F.fh_epoch);
  for (int i = 0; i < 8; i++)
    out[8 + i] = static_cast<unsigned char>(static_cast<uint64_t>(o.pd) >> (56 - 8 * i));
}

// A handle from a client: BADHANDLE when it is none of ours in form, STALE when it is of
// another generation or names nothing (any more).
uint32_t fh_decode(nx_sim &s, const unsigned char *fh, size_t n, obj *out) {
  *out = obj{};
  if (n != kFhLen || memcmp(fh, "FAKE", 4) != 0 || fh[6] != 0) return NFS4ERR_BADHANDLE;
  bool node = fh[4] == 'F' && fh[5] == 'H';
  bool pdh = fh[4] == 'P' && fh[5] == 'S';
  if (!node && !pdh) return NFS4ERR_BADHANDLE;
  if (fh[7] != static_cast<unsigned char>(s.f.fh_epoch)) return NFS4ERR_STALE;
  if (node) {
    out->n = sim_by_fh(s.f, fh, n);
    return out->n ? NFS4_OK : NFS4ERR_STALE;
  }
  uint64_t pd = 0;
  for (size_t i = 8; i < kFhLen; i++)
    pd = pd << 8 | fh[i];
  const std::vector<pdir> &v = pseudo_tree(s);
  if (pd >= v.size() || v[pd].ex >= 0) return NFS4ERR_STALE;
  out->pd = static_cast<int>(pd);
  return NFS4_OK;
}

uint32_t lease_seconds(const fserver &F) {
  int ms = F.v4_lease_ms > 0 ? F.v4_lease_ms : NX_FAKE_DEFAULT_LEASE_MS;
  return static_cast<uint32_t>((ms + 999) / 1000);
}

// The attributes of an object; `fh` receives its handle and must outlive the result.
v4_attr_src attr_src(nx_sim &s, const obj &o, unsigned char fh[kFhLen], int ex_hint = -2) {
  const fserver &F = s.f;
  v4_attr_src a{};
  fh_of(F, o, fh);
  a.fh = fh;
  a.fhn = kFhLen;
  a.lease_s = lease_seconds(F);
  a.type = o.type();
  if (o.pd >= 0) {
    a.fileid = a.mounted_on_fileid = static_cast<uint64_t>(o.pd) + 1;
    a.fsid_major = kPseudoFsid;
    a.mtime = a.ctime = kPseudoMtime;
    a.mtime_ns = kV4MtimeNs;
    a.size = 4096;
    a.change = uint64_t{a.mtime} * 1000000000u + a.mtime_ns;
    return a;
  }
  if (!o.n) return a;
  int ex = ex_hint >= -1 ? ex_hint : export_of(F, o.n);
  const fnode &n = *o.n;
  a.size = n.type == NF3DIR && n.times_set ? n.dir_size : n.type == NF3DIR ? 4096 : n.size;
  a.fileid = a.mounted_on_fileid = n.fileid;
  a.fsid_major = kExportFsid;
  a.fsid_minor = ex < 0 ? 0 : static_cast<uint64_t>(ex) + 1;
  // The times as fattr3 gives them; change from the modify time, plus one per edit.
  a.mtime = n.mtime;
  a.mtime_ns = n.times_set ? n.mtime_ns : kV4MtimeNs;
  a.ctime = n.times_set ? n.ctime : n.mtime;
  a.ctime_ns = n.times_set ? n.ctime_ns : 0;
  a.change = uint64_t{n.mtime} * 1000000000u + kV4MtimeNs + n.changes;
  if (!o.n->parent && ex >= 0) {
    int j = junction_of(s, ex);
    if (j > 0) a.mounted_on_fileid = static_cast<uint64_t>(j) + 1;
  }
  return a;
}

// The state of one COMPOUND.
struct compound {
  nx_sim &s;
  fserver &F;
  xdec *d;
  xenc *e;
  obj cur, saved;
};

const unsigned char *get_opaque(xdec *d, size_t *n, size_t max = kMaxOpaque) {
  const unsigned char *p = xd_opaque(d, n, max);
  return p && xd_ok(d) ? p : nullptr;
}

// The checks of a component name that LOOKUP, OPEN and SECINFO share.
uint32_t check_name(const unsigned char *name, size_t n) {
  if (n == 0) return NFS4ERR_INVAL;
  if (n > kMaxComponent) return NFS4ERR_NAMETOOLONG;
  if ((n == 1 && name[0] == '.') || (n == 2 && name[0] == '.' && name[1] == '.'))
    return NFS4ERR_BADNAME;
  if (memchr(name, '/', n) || memchr(name, 0, n)) return NFS4ERR_BADNAME;
  return NFS4_OK;
}

// The status for an operation that needs the current object to be a directory.
uint32_t need_dir(const obj &o) {
  if (!o.set()) return NFS4ERR_NOFILEHANDLE;
  if (o.dir()) return NFS4_OK;
  return o.type() == NF3LNK ? NFS4ERR_SYMLINK : NFS4ERR_NOTDIR;
}

// A directory's entry by name: the child node, the pseudo child, or NOENT.
uint32_t child_of(nx_sim &s, const obj &dir, const unsigned char *name, size_t n, obj *out) {
  if (dir.pd >= 0) {
    const std::vector<pdir> &v = pseudo_tree(s);
    for (size_t k = 0; k < v.size(); k++)
      if (v[k].parent == dir.pd && v[k].name.size() == n &&
          memcmp(v[k].name.data(), name, n) == 0) {
        *out = at_pdir(s, static_cast<int>(k));
        return NFS4_OK;
      }
    return NFS4ERR_NOENT;
  }
  if (!dir.n) return NFS4ERR_NOENT;
  if (const int nested = nested_at(s, dir.n, name, n); nested >= 0) {
    *out = at_pdir(s, nested);
    return NFS4_OK;
  }
  for (int i = 0; i < dir.n->nkids; i++) {
    const fnode *k = dir.n->kids[i];
    if (k->name && k->namen == n && memcmp(k->name, name, n) == 0) {
      *out = obj{k, -1};
      return NFS4_OK;
    }
  }
  return NFS4ERR_NOENT;
}

// ---- Handles ----

uint32_t op_putfh(compound &c) {
  size_t n = 0;
  const unsigned char *fh = get_opaque(c.d, &n, kMaxFh4);
  if (!fh) return NFS4ERR_BADXDR;
  obj o;
  uint32_t st = fh_decode(c.s, fh, n, &o);
  if (st == NFS4_OK) c.cur = o;
  return st;
}

uint32_t op_getfh(compound &c) {
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  unsigned char fh[kFhLen];
  fh_of(c.F, c.cur, fh);
  xe_opaque(c.e, fh, sizeof fh);
  return NFS4_OK;
}

// The entry of the current folder that the operation's component4 names.
uint32_t named_child(compound &c, obj *found) {
  size_t n = 0;
  const unsigned char *name = get_opaque(c.d, &n);
  if (!name) return NFS4ERR_BADXDR;
  uint32_t st = need_dir(c.cur);
  if (st == NFS4_OK) st = check_name(name, n);
  if (st == NFS4_OK) st = child_of(c.s, c.cur, name, n, found);
  return st;
}

uint32_t op_lookup(compound &c) {
  obj found;
  const uint32_t st = named_child(c, &found);
  if (st == NFS4_OK) c.cur = found;
  return st;
}

uint32_t op_lookupp(compound &c) {
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  if (!c.cur.dir()) return NFS4ERR_NOTDIR;
  int pd = c.cur.pd;
  if (c.cur.n) {
    if (c.cur.n->parent) {
      c.cur = obj{c.cur.n->parent, -1};
      return NFS4_OK;
    }
    pd = junction_of(c.s, export_of(c.F, c.cur.n));
  }
  if (pd < 0) return NFS4ERR_NOENT;
  int parent = pseudo_tree(c.s)[static_cast<size_t>(pd)].parent;
  if (parent < 0) return NFS4ERR_NOENT;
  c.cur = at_place(c.s, parent);
  return NFS4_OK;
}

// ---- Attributes and access ----

uint32_t op_getattr(compound &c) {
  v4_bitmap want;
  if (!v4_bitmap_decode(c.d, &want)) return NFS4ERR_BADXDR;
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  unsigned char fh[kFhLen];
  v4_fattr_encode(c.e, want, attr_src(c.s, c.cur, fh));
  return NFS4_OK;
}

uint32_t op_access(compound &c) {
  uint32_t want = xd_u32(c.d);
  if (!xd_ok(c.d)) return NFS4ERR_BADXDR;
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  // Every bit can be told; reading and looking up are granted, as over v3.
  constexpr uint32_t all = ACCESS4_READ | ACCESS4_LOOKUP | ACCESS4_MODIFY | ACCESS4_EXTEND |
                           ACCESS4_DELETE | ACCESS4_EXECUTE;
  xe_u32(c.e, want & all);
  xe_u32(c.e, want & (ACCESS4_READ | ACCESS4_LOOKUP));
  return NFS4_OK;
}

uint32_t op_readlink(compound &c) {
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  if (c.cur.type() != NF3LNK) return NFS4ERR_INVAL;
  xe_string(c.e, c.cur.n->target);
  return NFS4_OK;
}

uint32_t op_secinfo(compound &c) {
  obj found;
  const uint32_t st = named_child(c, &found);
  if (st != NFS4_OK) return st;
  xe_u32(c.e, 1); // one flavor: AUTH_SYS
  xe_u32(c.e, AUTH_SYS_FLAVOR);
  c.cur = obj{}; // SECINFO consumes the current handle
  return NFS4_OK;
}

// ---- Listing ----

// The children of a directory, in listing order: child k has the cookie k + 3, as the
// k-th child of a v3 listing (0, 1 and 2 are reserved in v4). A folder of an export's tree
// lists the exports nested in it after its own children; one of the same name as a child
// stands in that child's place.
struct kids {
  nx_sim &s;
  const obj &dir;
  std::vector<int> pds;    // pseudo children, or nested exports after the folder's children
  std::vector<int> hidden; // per child of the folder: the nested export over it, or -1
  kids(nx_sim &sim, const obj &d) : s(sim), dir(d) {
    const std::vector<pdir> &v = pseudo_tree(s);
    if (d.pd >= 0) {
      for (size_t k = 0; k < v.size(); k++)
        if (v[k].parent == d.pd) pds.push_back(static_cast<int>(k));
      return;
    }
    const int here = pdir_of(s, d.n);
    if (here < 0) return;
    hidden.assign(static_cast<size_t>(d.n->nkids), -1);
    for (size_t k = 0; k < v.size(); k++) {
      if (v[k].parent != here || v[k].ex < 0) continue;
      bool over = false;
      for (int i = 0; i < d.n->nkids; i++) {
        const fnode *c = d.n->kids[i];
        if (c->name && c->namen == v[k].name.size() &&
            memcmp(c->name, v[k].name.data(), c->namen) == 0) {
          hidden[static_cast<size_t>(i)] = static_cast<int>(k);
          over = true;
        }
      }
      if (!over) pds.push_back(static_cast<int>(k));
    }
  }
  uint64_t own() const { return dir.pd >= 0 ? 0 : static_cast<uint64_t>(dir.n->nkids); }
  uint64_t count() const { return own() + pds.size(); }
  obj at(uint64_t k) const {
    if (k >= own()) return at_pdir(s, pds[k - own()]);
    if (!hidden.empty() && hidden[k] >= 0) return at_pdir(s, hidden[k]);
    return obj{dir.n->kids[k], -1};
  }
  void name(uint64_t k, const unsigned char **p, size_t *n) const {
    if (k >= own()) {
      const pdir &x = pseudo_tree(s)[static_cast<size_t>(pds[k - own()])];
      *p = reinterpret_cast<const unsigned char *>(x.name.data());
      *n = x.name.size();
    } else {
      *p = dir.n->kids[k]->name;
      *n = dir.n->kids[k]->namen;
    }
  }
};

uint32_t op_readdir(compound &c) {
  uint64_t cookie = xd_u64(c.d);
  const unsigned char *verf_in = xd_opaque_fixed(c.d, 8);
  uint32_t dircount = xd_u32(c.d);
  uint32_t maxcount = xd_u32(c.d);
  v4_bitmap want;
  if (!v4_bitmap_decode(c.d, &want) || !verf_in) return NFS4ERR_BADXDR;
  uint32_t st = need_dir(c.cur);
  if (st == NFS4ERR_SYMLINK) st = NFS4ERR_NOTDIR;
  if (st != NFS4_OK) return st;
  fserver &F = c.F;
  if (F.stale > 0) {
    F.stale--;
    return NFS4ERR_STALE;
  }
  if (c.cur.n && c.cur.n->deny) return NFS4ERR_ACCESS;
  kids list(c.s, c.cur);
  uint64_t total = list.count();
  if (cookie == 1 || cookie == 2 || (cookie > 2 && cookie - 3 >= total)) return NFS4ERR_BAD_COOKIE;
  unsigned char verf[8] = {};
  verf[7] = static_cast<unsigned char>((F.boot + (F.verf_change ? cookie : 0)) & 0xFF);
  if (F.verf_change && cookie != 0 && memcmp(verf_in, verf, 8) != 0) return NFS4ERR_NOT_SAME;
  // maxcount bounds the whole READDIR4resok: the verifier, the entries, the end of the
  // list and eof; dircount (when not 0) the cookies and names.
  uint32_t limit = maxcount < kMaxReaddir ? maxcount : kMaxReaddir;
  if (limit < 16) return NFS4ERR_TOOSMALL;
  nbuf *b = c.e->b;
  const size_t start = b->n;
  xe_opaque_fixed(c.e, verf, 8);
  uint64_t next = cookie == 0 ? 0 : cookie - 2;
  int ex = c.cur.n ? export_of(F, c.cur.n) : -1;
  uint64_t names = 0;
  int sent = 0;
  for (; next < total && sent < F.page; next++, sent++) {
    const size_t before = b->n;
    const unsigned char *name = nullptr;
    size_t namen = 0;
    list.name(next, &name, &namen);
    obj o = list.at(next);
    unsigned char fh[kFhLen];
    xe_u32(c.e, 1);
    xe_u64(c.e, next + 3);
    xe_opaque(c.e, name, namen);
    v4_fattr_encode(c.e, want, attr_src(c.s, o, fh, o.n && o.n->parent ? ex : -2));
    names += 8 + 4 + ((namen + 3) & ~size_t{3});
    if (b->n - start + 8 > limit || (dircount != 0 && names > dircount && sent > 0)) {
      b->n = before;
      if (sent == 0) return NFS4ERR_TOOSMALL;
      break;
    }
  }
  xe_u32(c.e, 0);
  xe_u32(c.e, next >= total ? 1 : 0);
  return NFS4_OK;
}

// ---- Reading ----

// A READ's stateid: the special ones (unless refused, or in grace), or an open of the file.
uint32_t read_stateid(nx_sim &sim, const v4_stateid &s, const fnode *f) {
  fserver &F = sim.f;
  if (!v4_stateid_special(s)) return v4_read_stateid(sim, s, f);
  if (F.v4_grace > 0) {
    F.v4_grace--;
    return NFS4ERR_GRACE;
  }
  return F.v4_anon_refused ? NFS4ERR_OPENMODE : NFS4_OK;
}

uint32_t op_read(compound &c) {
  v4_stateid s;
  v4_stateid_decode(c.d, &s);
  uint64_t off = xd_u64(c.d);
  uint32_t count = xd_u32(c.d);
  if (!xd_ok(c.d)) return NFS4ERR_BADXDR;
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  fserver &F = c.F;
  if (F.stale > 0) {
    F.stale--;
    return NFS4ERR_STALE;
  }
  if (c.cur.dir()) return NFS4ERR_ISDIR;
  const fnode *f = c.cur.n;
  if (f->type != NF3REG) return NFS4ERR_INVAL;
  if (f->deny) return NFS4ERR_ACCESS;
  uint32_t st = read_stateid(c.s, s, f);
  if (st != NFS4_OK) return st;
  uint32_t n = count < kMaxRead ? count : kMaxRead;
  uint64_t left = off >= f->size ? 0 : f->size - off;
  uint32_t got = left < n ? static_cast<uint32_t>(left) : n;
  xe_u32(c.e, off + got >= f->size ? 1 : 0);
  xe_u32(c.e, got);
  // The data goes straight into the reply, padded to a word.
  size_t at = c.e->b->n;
  size_t padded = (size_t{got} + 3) & ~size_t{3};
  if (nbuf_reserve(c.e->b, at + padded + 1) != 0) return NFS4ERR_SERVERFAULT;
  for (uint32_t i = 0; i < got; i++)
    c.e->b->p[at + i] = nx_fake_file_byte(f, off + i);
  memset(c.e->b->p + at + got, 0, padded - got);
  c.e->b->n = at + padded;
  c.e->b->p[c.e->b->n] = 0;
  return NFS4_OK;
}

// ---- Clients and opens ----

uint32_t op_setclientid(compound &c) {
  const unsigned char *verf = xd_opaque_fixed(c.d, 8);
  size_t idn = 0, n = 0;
  const unsigned char *id = get_opaque(c.d, &idn);
  (void)xd_u32(c.d);         // cb_program
  (void)get_opaque(c.d, &n); // r_netid
  (void)get_opaque(c.d, &n); // r_addr
  (void)xd_u32(c.d);         // callback_ident
  if (!verf || !id || !xd_ok(c.d)) return NFS4ERR_BADXDR;
  uint64_t clientid = 0;
  unsigned char confirm[8];
  uint32_t st = v4_setclientid(c.s, verf, id, idn, &clientid, confirm);
  if (st != NFS4_OK) return st;
  xe_u64(c.e, clientid);
  xe_opaque_fixed(c.e, confirm, 8);
  return NFS4_OK;
}

uint32_t op_setclientid_confirm(compound &c) {
  uint64_t clientid = xd_u64(c.d);
  const unsigned char *confirm = xd_opaque_fixed(c.d, 8);
  if (!confirm || !xd_ok(c.d)) return NFS4ERR_BADXDR;
  return v4_setclientid_confirm(c.s, clientid, confirm);
}

uint32_t op_renew(compound &c) {
  uint64_t clientid = xd_u64(c.d);
  if (!xd_ok(c.d)) return NFS4ERR_BADXDR;
  return v4_renew(c.s, clientid);
}

uint32_t op_release_lockowner(compound &c) {
  uint64_t clientid = xd_u64(c.d);
  size_t n = 0;
  if (!get_opaque(c.d, &n)) return NFS4ERR_BADXDR;
  return v4_renew(c.s, clientid); // no locks are ever held: only the client is checked
}

// The file an OPEN by name (CLAIM_NULL) opens, or the status why not.
uint32_t open_target(compound &c, const unsigned char *name, size_t n, obj *file) {
  uint32_t st = need_dir(c.cur);
  if (st == NFS4_OK) st = check_name(name, n);
  if (st == NFS4_OK) st = child_of(c.s, c.cur, name, n, file);
  if (st != NFS4_OK) return st;
  if (file->dir()) return NFS4ERR_ISDIR;
  if (file->type() == NF3LNK) return NFS4ERR_SYMLINK;
  if (file->type() != NF3REG) return NFS4ERR_INVAL;
  return file->n->deny ? NFS4ERR_ACCESS : NFS4_OK;
}

uint32_t op_open(compound &c) {
  v4_open_args a{};
  a.seqid = xd_u32(c.d);
  a.access = xd_u32(c.d);
  a.deny = xd_u32(c.d);
  a.clientid = xd_u64(c.d);
  a.owner = get_opaque(c.d, &a.ownern);
  uint32_t how = xd_u32(c.d);
  if (!a.owner || !xd_ok(c.d)) return NFS4ERR_BADXDR;
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  uint32_t st = v4_open_check(c.s, a);
  if (st != NFS4_OK) return st;
  // An OPEN that would write is refused before it touches any state: like nfs-ganesha on
  // a read-only export, the refusal uses up no sequence number. What a create would
  // carry is not read.
  if (how == OPEN4_CREATE || (a.access & OPEN4_SHARE_ACCESS_WRITE) != 0) return NFS4ERR_ROFS;
  uint32_t claim = xd_u32(c.d);
  const unsigned char *name = nullptr;
  size_t namen = 0;
  if (claim == CLAIM_NULL) {
    name = get_opaque(c.d, &namen);
    if (!name) return NFS4ERR_BADXDR;
  } else if (claim == CLAIM_PREVIOUS) {
    (void)xd_u32(c.d); // delegate_type
  }
  if (!xd_ok(c.d)) return NFS4ERR_BADXDR;
  obj file;
  fserver &F = c.F;
  if (how != OPEN4_NOCREATE || a.access == 0 || a.access > 3 || a.deny > 3)
    st = NFS4ERR_INVAL;
  else if (claim == CLAIM_PREVIOUS)
    st = F.v4_grace > 0 ? (F.v4_grace--, NFS4ERR_RECLAIM_BAD) : NFS4ERR_NO_GRACE;
  else if (claim != CLAIM_NULL)
    st = NFS4ERR_NOTSUPP;
  else if (F.v4_grace > 0)
    st = (F.v4_grace--, NFS4ERR_GRACE);
  else
    st = open_target(c, name, namen, &file);
  v4_stateid sid{};
  bool confirm = false;
  const obj dir = c.cur;
  st = v4_open_finish(c.s, a, st, st == NFS4_OK ? file.n : nullptr, &sid, &confirm);
  if (st != NFS4_OK) return st;
  c.cur = file;
  v4_stateid_encode(c.e, sid);
  // change_info4 of the directory, which a read-only server never changes.
  unsigned char fh[kFhLen];
  const v4_attr_src da = attr_src(c.s, dir, fh);
  xe_u32(c.e, 1);
  xe_u64(c.e, da.change);
  xe_u64(c.e, da.change);
  xe_u32(c.e, OPEN4_RESULT_LOCKTYPE_POSIX | (confirm ? uint32_t{OPEN4_RESULT_CONFIRM} : 0u));
  xe_u32(c.e, 0); // attrset: no attributes were set
  xe_u32(c.e, OPEN_DELEGATE_NONE);
  return NFS4_OK;
}

uint32_t op_open_confirm(compound &c) {
  v4_stateid s;
  v4_stateid_decode(c.d, &s);
  uint32_t seqid = xd_u32(c.d);
  if (!xd_ok(c.d)) return NFS4ERR_BADXDR;
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  if (c.cur.dir()) return NFS4ERR_ISDIR;
  v4_stateid out{};
  uint32_t st = v4_open_confirm(c.s, s, seqid, c.cur.n, &out);
  if (st == NFS4_OK) v4_stateid_encode(c.e, out);
  return st;
}

uint32_t op_close(compound &c) {
  uint32_t seqid = xd_u32(c.d);
  v4_stateid s;
  v4_stateid_decode(c.d, &s);
  if (!xd_ok(c.d)) return NFS4ERR_BADXDR;
  if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
  if (c.cur.dir()) return NFS4ERR_ISDIR;
  v4_stateid out{};
  uint32_t st = v4_close(c.s, s, seqid, c.cur.n, &out);
  if (st == NFS4_OK) v4_stateid_encode(c.e, out);
  return st;
}

// ---- Dispatch ----

uint32_t run_op(compound &c, uint32_t op) {
  if (nx_op4_writes(op)) return c.cur.set() ? NFS4ERR_ROFS : NFS4ERR_NOFILEHANDLE;
  switch (op) {
  case OP4_PUTROOTFH:
  case OP4_PUTPUBFH:
    c.cur = at_pdir(c.s, 0);
    return NFS4_OK;
  case OP4_PUTFH:
    return op_putfh(c);
  case OP4_GETFH:
    return op_getfh(c);
  case OP4_SAVEFH:
    if (!c.cur.set()) return NFS4ERR_NOFILEHANDLE;
    c.saved = c.cur;
    return NFS4_OK;
  case OP4_RESTOREFH:
    if (!c.saved.set()) return NFS4ERR_RESTOREFH;
    c.cur = c.saved;
    return NFS4_OK;
  case OP4_LOOKUP:
    return op_lookup(c);
  case OP4_LOOKUPP:
    return op_lookupp(c);
  case OP4_GETATTR:
    return op_getattr(c);
  case OP4_ACCESS:
    return op_access(c);
  case OP4_READLINK:
    return op_readlink(c);
  case OP4_SECINFO:
    return op_secinfo(c);
  case OP4_READDIR:
    return op_readdir(c);
  case OP4_READ:
    return op_read(c);
  case OP4_SETCLIENTID:
    return op_setclientid(c);
  case OP4_SETCLIENTID_CONFIRM:
    return op_setclientid_confirm(c);
  case OP4_RENEW:
    return op_renew(c);
  case OP4_RELEASE_LOCKOWNER:
    return op_release_lockowner(c);
  case OP4_OPEN:
    return op_open(c);
  case OP4_OPEN_CONFIRM:
    return op_open_confirm(c);
  case OP4_CLOSE:
    return op_close(c);
  case OP4_DELEGRETURN:
    return NFS4ERR_BAD_STATEID; // no delegation is ever handed out
  case OP4_LOCK:
  case OP4_LOCKT:
  case OP4_LOCKU:
    return NFS4ERR_LOCK_NOTSUPP;
  default:
    return NFS4ERR_NOTSUPP; // DELEGPURGE, NVERIFY, OPENATTR, OPEN_DOWNGRADE, VERIFY
  }
}

void put_be32(nbuf *b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++)
    b->p[at + static_cast<size_t>(i)] = static_cast<unsigned char>(v >> (24 - 8 * i));
}

int slot_of(uint32_t op) {
  return op >= OP4_ACCESS && op <= OP4_RELEASE_LOCKOWNER ? static_cast<int>(op) : 2;
}

// One operation's result: its number, its status, then (on success) its body. An
// operation whose reply would pass the size bound gets NFS4ERR_RESOURCE instead.
uint32_t one_op(compound &c, uint32_t op, bool delay) {
  bool legal = slot_of(op) != 2;
  nbuf *b = c.e->b;
  const size_t start = b->n;
  xe_u32(c.e, legal ? op : uint32_t{OP4_ILLEGAL});
  const size_t at = b->n;
  xe_u32(c.e, 0);
  uint32_t st = delay ? NFS4ERR_DELAY : legal ? run_op(c, op) : NFS4ERR_OP_ILLEGAL;
  if (b->oom) return st;
  if (b->n > kMaxReply) {
    b->n = start;
    xe_u32(c.e, legal ? op : uint32_t{OP4_ILLEGAL});
    xe_u32(c.e, NFS4ERR_RESOURCE);
    return NFS4ERR_RESOURCE;
  }
  if (st != NFS4_OK) b->n = at + 4;
  put_be32(b, at, st);
  return st;
}

} // namespace

void nx_fake_v4_reset(nx_sim &s) {
  s.v4.pseudo.clear();
  s.v4.pseudo.shrink_to_fit();
  v4_state_reset(s);
}

int nx_fake_v4_call(nx_sim &s, xdec *d, xenc *e, uint32_t xid, uint32_t proc) {
  fserver &F = s.f;
  if (proc == NFSPROC4_NULL) {
    nx_fake_reply_head(e, xid, ACCEPT_SUCCESS);
    return 0;
  }
  if (proc != NFSPROC4_COMPOUND) {
    nx_fake_reply_head(e, xid, ACCEPT_PROC_UNAVAIL);
    return 0;
  }
  size_t tagn = 0;
  const unsigned char *tag = xd_opaque(d, &tagn, kMaxTag);
  uint32_t minor = xd_u32(d);
  uint32_t nops = xd_u32(d);
  if (!tag || !xd_ok(d)) {
    nx_fake_reply_head(e, xid, ACCEPT_GARBAGE_ARGS);
    return 0;
  }
  nx_fake_reply_head(e, xid, ACCEPT_SUCCESS);
  nbuf *b = e->b;
  const size_t status_at = b->n;
  xe_u32(e, 0);
  xe_opaque(e, tag, tagn);
  const size_t count_at = b->n;
  xe_u32(e, 0);
  uint32_t status = NFS4_OK, done = 0;
  if (minor != 0) {
    status = NFS4ERR_MINOR_VERS_MISMATCH;
  } else if (nops > kMaxOps) {
    status = NFS4ERR_RESOURCE;
  } else {
    compound c{s, F, d, e, {}, {}};
    for (uint32_t i = 0; i < nops && status == NFS4_OK; i++) {
      uint32_t op = xd_u32(d);
      if (!xd_ok(d)) {
        status = NFS4ERR_BADXDR;
        break;
      }
      F.calls4[slot_of(op)]++;
      // The jukebox switch delays the COMPOUND at its first operation.
      bool delay = i == 0 && F.jukebox > 0;
      if (delay) F.jukebox--;
      status = one_op(c, op, delay);
      done++;
    }
  }
  if (b->oom) return -1;
  put_be32(b, status_at, status);
  put_be32(b, count_at, done);
  return 0;
}
