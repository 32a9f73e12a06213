// The NFS v4.0 operation table: every operation with its name and whether it changes the
// file system, the encoders of the read-only ones the client sends, and beside each the
// walk over its encoded arguments that gives the largest result a server sends for
// them, so that a COMPOUND's reply bound is the sum over its operations and a request
// carrying any other operation is refused before it is sent.
#include <string.h>

#include <algorithm>

#include "client/v4.h"

namespace {

constexpr size_t kWord = 4;
constexpr size_t kFh4 = sizeof(nx_fh::d); // the longest handle a record holds
constexpr size_t kResHead = 2 * kWord;    // resop and status of every result
constexpr size_t kStateid = 16;
constexpr size_t kMaxName = 1020;  // component names the client encodes
constexpr size_t kMaxOwner = 1024; // client ids and open owners
constexpr size_t kMaxTag = 64;
constexpr size_t kLinkMax = 4096; // READLINK targets the decoder takes
// fattr4 bodies the decoder takes (bitmap words and values): the attributes the client
// asks for are fixed-size but for the handle and the two owner strings.
constexpr size_t kFattrMax = 4 * kWord + kWord + 512 + kFh4 + 2 * (kWord + 1024);
// An OPEN result beyond its head: stateid, change_info4, rflags, attrset (up to 8 words),
// and the largest delegation (write: stateid, recall, space limit, an ACE with its who).
constexpr size_t kOpenRes = kStateid + 20 + kWord + (kWord + 8 * kWord) + kWord + kStateid + kWord +
                            3 * kWord + 4 * kWord + kWord + 1024;
// SETCLIENTID: the client id and confirm, or (NFS4ERR_CLID_INUSE) the address in use.
constexpr size_t kSetclientidRes = std::max<size_t>(16, 2 * (kWord + 1024));

void put_op(v4_args *a, uint32_t op) {
  if (a->nops >= NX_V4_MAX_OPS) {
    a->refused = true;
    return;
  }
  a->ops[a->nops++] = op;
  xenc e{&a->b};
  xe_u32(&e, op);
  // The count sits after the empty tag and the minor version.
  const uint32_t n = static_cast<uint32_t>(a->nops);
  if (a->b.p && a->b.n >= 12) {
    a->b.p[8] = static_cast<unsigned char>(n >> 24);
    a->b.p[9] = static_cast<unsigned char>(n >> 16);
    a->b.p[10] = static_cast<unsigned char>(n >> 8);
    a->b.p[11] = static_cast<unsigned char>(n);
  }
}

void put_bitmap(xenc *e, const v4_bitmap2 &m) {
  xe_u32(e, 2);
  xe_u32(e, m.w[0]);
  xe_u32(e, m.w[1]);
}

// ---- Walks over encoded arguments: each skips what its encoder wrote and adds the
// largest result to *max; false when the arguments are not what the encoder writes.

bool skip_bitmap(xdec *d) {
  const uint32_t n = xd_u32(d);
  if (!xd_ok(d) || n > 8) return false;
  for (uint32_t i = 0; i < n; i++)
    (void)xd_u32(d);
  return xd_ok(d) != 0;
}

bool skip_opaque(xdec *d, size_t max) {
  size_t n = 0;
  return xd_opaque(d, &n, max) != nullptr && xd_ok(d);
}

bool walk_none(xdec *, size_t *max) {
  *max += kResHead;
  return true;
}

bool walk_putfh(xdec *d, size_t *max) {
  *max += kResHead;
  return skip_opaque(d, kFh4);
}

bool walk_lookup(xdec *d, size_t *max) {
  *max += kResHead;
  return skip_opaque(d, kMaxName);
}

bool walk_getfh(xdec *, size_t *max) {
  *max += kResHead + kWord + kFh4;
  return true;
}

bool walk_getattr(xdec *d, size_t *max) {
  *max += kResHead + kWord + kFattrMax;
  return skip_bitmap(d);
}

bool walk_access(xdec *d, size_t *max) {
  (void)xd_u32(d);
  *max += kResHead + 2 * kWord;
  return xd_ok(d) != 0;
}

// READDIR: maxcount bounds the whole READDIR4resok.
bool walk_readdir(xdec *d, size_t *max) {
  (void)xd_u64(d);
  (void)xd_opaque_fixed(d, 8);
  (void)xd_u32(d);
  const uint32_t maxcount = xd_u32(d);
  *max += kResHead + maxcount;
  return xd_ok(d) && skip_bitmap(d);
}

// READ: eof, the data's length, the data asked for and its padding.
bool walk_read(xdec *d, size_t *max) {
  (void)xd_opaque_fixed(d, kStateid);
  (void)xd_u64(d);
  const uint32_t count = xd_u32(d);
  *max += kResHead + 2 * kWord + count + 3;
  return xd_ok(d) != 0;
}

bool walk_readlink(xdec *, size_t *max) {
  *max += kResHead + kWord + kLinkMax;
  return true;
}

bool walk_setclientid(xdec *d, size_t *max) {
  (void)xd_opaque_fixed(d, 8);
  bool ok = skip_opaque(d, kMaxOwner);
  (void)xd_u32(d); // cb_program
  ok = ok && skip_opaque(d, 64) && skip_opaque(d, 64);
  (void)xd_u32(d); // callback_ident
  *max += kResHead + kSetclientidRes;
  return ok && xd_ok(d);
}

bool walk_setclientid_confirm(xdec *d, size_t *max) {
  (void)xd_u64(d);
  (void)xd_opaque_fixed(d, 8);
  *max += kResHead;
  return xd_ok(d) != 0;
}

// OPEN: only the form enc4_open writes passes (read access, deny none, no create, a
// name), so no request that could write gets a reply bound.
bool walk_open(xdec *d, size_t *max) {
  (void)xd_u32(d); // seqid
  const uint32_t access = xd_u32(d);
  const uint32_t deny = xd_u32(d);
  (void)xd_u64(d);
  bool ok = skip_opaque(d, kMaxOwner);
  const uint32_t how = xd_u32(d);
  const uint32_t claim = xd_u32(d);
  ok = ok && xd_ok(d) && access == OPEN4_SHARE_ACCESS_READ && deny == 0 && how == OPEN4_NOCREATE &&
       claim == CLAIM_NULL && skip_opaque(d, kMaxName);
  *max += kResHead + kOpenRes;
  return ok;
}

bool walk_open_confirm(xdec *d, size_t *max) {
  (void)xd_opaque_fixed(d, kStateid);
  (void)xd_u32(d);
  *max += kResHead + kStateid;
  return xd_ok(d) != 0;
}

bool walk_close(xdec *d, size_t *max) {
  (void)xd_u32(d);
  (void)xd_opaque_fixed(d, kStateid);
  *max += kResHead + kStateid;
  return xd_ok(d) != 0;
}

bool walk_stateid(xdec *d, size_t *max) {
  (void)xd_opaque_fixed(d, kStateid);
  *max += kResHead;
  return xd_ok(d) != 0;
}

bool walk_renew(xdec *d, size_t *max) {
  (void)xd_u64(d);
  *max += kResHead;
  return xd_ok(d) != 0;
}

using walk_fn = bool (*)(xdec *, size_t *);

struct op_walk {
  uint32_t op;
  walk_fn walk;
};

// The operations the client encodes, each with the walk of its arguments.
constexpr op_walk kWalks[] = {
    {OP4_ACCESS, walk_access},
    {OP4_CLOSE, walk_close},
    {OP4_DELEGRETURN, walk_stateid},
    {OP4_GETATTR, walk_getattr},
    {OP4_GETFH, walk_getfh},
    {OP4_LOOKUP, walk_lookup},
    {OP4_LOOKUPP, walk_none},
    {OP4_OPEN, walk_open},
    {OP4_OPEN_CONFIRM, walk_open_confirm},
    {OP4_PUTFH, walk_putfh},
    {OP4_PUTROOTFH, walk_none},
    {OP4_READ, walk_read},
    {OP4_READDIR, walk_readdir},
    {OP4_READLINK, walk_readlink},
    {OP4_RENEW, walk_renew},
    {OP4_SETCLIENTID, walk_setclientid},
    {OP4_SETCLIENTID_CONFIRM, walk_setclientid_confirm},
};

walk_fn walk_of(uint32_t op) {
  for (const op_walk &w : kWalks)
    if (w.op == op) return w.walk;
  return nullptr;
}

constexpr bool has_walk(uint32_t op) {
  for (const op_walk &w : kWalks)
    if (w.op == op) return true;
  return false;
}

size_t reply_void4(const unsigned char *, size_t) {
  return NX_REPLY_HEAD_MAX;
}

size_t reply_compound(const unsigned char *args, size_t n) {
  return nx_compound_max_reply(args, n);
}

} // namespace

// Every v4.0 operation in number order. Writing: those that change the file system, its
// locks or an open's share (and OPEN, whose other forms create or open for writing).
constexpr nx_op4 nx_ops4[NX_NOPS4] = {
    {OP4_ACCESS, "ACCESS", false, true},
    {OP4_CLOSE, "CLOSE", false, true},
    {OP4_COMMIT, "COMMIT", true, false},
    {OP4_CREATE, "CREATE", true, false},
    {OP4_DELEGPURGE, "DELEGPURGE", true, false},
    {OP4_DELEGRETURN, "DELEGRETURN", false, true},
    {OP4_GETATTR, "GETATTR", false, true},
    {OP4_GETFH, "GETFH", false, true},
    {OP4_LINK, "LINK", true, false},
    {OP4_LOCK, "LOCK", true, false},
    {OP4_LOCKT, "LOCKT", true, false},
    {OP4_LOCKU, "LOCKU", true, false},
    {OP4_LOOKUP, "LOOKUP", false, true},
    {OP4_LOOKUPP, "LOOKUPP", false, true},
    {OP4_NVERIFY, "NVERIFY", false, false},
    {OP4_OPEN, "OPEN", true, true},
    {OP4_OPENATTR, "OPENATTR", true, false},
    {OP4_OPEN_CONFIRM, "OPEN_CONFIRM", false, true},
    {OP4_OPEN_DOWNGRADE, "OPEN_DOWNGRADE", true, false},
    {OP4_PUTFH, "PUTFH", false, true},
    {OP4_PUTPUBFH, "PUTPUBFH", false, false},
    {OP4_PUTROOTFH, "PUTROOTFH", false, true},
    {OP4_READ, "READ", false, true},
    {OP4_READDIR, "READDIR", false, true},
    {OP4_READLINK, "READLINK", false, true},
    {OP4_REMOVE, "REMOVE", true, false},
    {OP4_RENAME, "RENAME", true, false},
    {OP4_RENEW, "RENEW", false, true},
    {OP4_RESTOREFH, "RESTOREFH", false, false},
    {OP4_SAVEFH, "SAVEFH", false, false},
    {OP4_SECINFO, "SECINFO", false, false},
    {OP4_SETATTR, "SETATTR", true, false},
    {OP4_SETCLIENTID, "SETCLIENTID", false, true},
    {OP4_SETCLIENTID_CONFIRM, "SETCLIENTID_CONFIRM", false, true},
    {OP4_VERIFY, "VERIFY", false, false},
    {OP4_WRITE, "WRITE", true, false},
    {OP4_RELEASE_LOCKOWNER, "RELEASE_LOCKOWNER", true, false},
};

namespace {

constexpr bool table_is_consistent() {
  for (int i = 0; i < NX_NOPS4; i++) {
    const nx_op4 &o = nx_ops4[i];
    if (o.op != OP4_ACCESS + static_cast<uint32_t>(i)) return false;
    if (o.encodable != has_walk(o.op)) return false;
    // Encodable and writing: only OPEN, whose walk admits the read-only form alone.
    if (o.encodable && o.writes && o.op != OP4_OPEN) return false;
    if (nx_op4_writes(o.op) && !o.writes) return false;
  }
  return true;
}
static_assert(table_is_consistent(),
              "nx_ops4: in number order, encoders only for reading operations, every "
              "always-writing operation marked");

} // namespace

const nx_op4 *nx_op4_find(uint32_t op) {
  if (op < OP4_ACCESS || op >= OP4_ACCESS + NX_NOPS4) return nullptr;
  return &nx_ops4[op - OP4_ACCESS];
}

const char *nx_op4_name(uint32_t op) {
  const nx_op4 *o = nx_op4_find(op);
  return o ? o->name : "OP_ILLEGAL";
}

constexpr nx_proc nx_procs4[2] = {
    {PROG_NFS, 4, NFSPROC4_NULL, "NFSPROC4_NULL", reply_void4},
    {PROG_NFS, 4, NFSPROC4_COMPOUND, "NFSPROC4_COMPOUND", reply_compound},
};

const nx_proc *nx_proc4_find(uint32_t proc) {
  for (const nx_proc &p : nx_procs4)
    if (p.proc == proc) return &p;
  return nullptr;
}

size_t nx_compound_max_reply(const unsigned char *args, size_t n) {
  xdec d;
  xd_init(&d, args, n);
  size_t tagn = 0;
  if (!xd_opaque(&d, &tagn, kMaxTag)) return 0;
  const uint32_t minor = xd_u32(&d);
  const uint32_t nops = xd_u32(&d);
  if (!xd_ok(&d) || minor != 0 || nops == 0 || nops > NX_V4_MAX_OPS) return 0;
  // status, the tag echoed, the result count.
  size_t max = NX_REPLY_HEAD_MAX + kWord + kWord + ((tagn + 3) & ~size_t{3}) + kWord;
  for (uint32_t i = 0; i < nops; i++) {
    const uint32_t op = xd_u32(&d);
    const walk_fn walk = xd_ok(&d) ? walk_of(op) : nullptr;
    if (!walk || !walk(&d, &max)) return 0;
  }
  if (d.off != n) return 0;
  return std::min<size_t>(max, NX_MAX_RECORD);
}

v4_args::v4_args() {
  nbuf_init(&b);
  reset();
}

v4_args::~v4_args() {
  nbuf_free(&b);
}

void v4_args::reset() {
  b.n = 0;
  nops = 0;
  refused = false;
  xenc e{&b};
  xe_opaque(&e, nullptr, 0); // tag
  xe_u32(&e, 0);             // minor version
  xe_u32(&e, 0);             // operations, counted as they are appended
}

void enc4_stateid(xenc *e, const v4_stateid &s) {
  xe_u32(e, s.seqid);
  xe_opaque_fixed(e, s.other, sizeof s.other);
}

void dec4_stateid(xdec *d, v4_stateid *s) {
  s->seqid = xd_u32(d);
  const unsigned char *o = xd_opaque_fixed(d, sizeof s->other);
  if (o) memcpy(s->other, o, sizeof s->other);
}

void enc4_putrootfh(v4_args *a) {
  put_op(a, OP4_PUTROOTFH);
}

void enc4_putfh(v4_args *a, const nx_fh *fh) {
  put_op(a, OP4_PUTFH);
  xenc e{&a->b};
  xe_opaque(&e, fh->d, fh->n);
}

void enc4_lookup(v4_args *a, const void *name, size_t n) {
  put_op(a, OP4_LOOKUP);
  xenc e{&a->b};
  xe_opaque(&e, name, n);
}

void enc4_lookupp(v4_args *a) {
  put_op(a, OP4_LOOKUPP);
}

void enc4_getfh(v4_args *a) {
  put_op(a, OP4_GETFH);
}

void enc4_getattr(v4_args *a, const v4_bitmap2 &want) {
  put_op(a, OP4_GETATTR);
  xenc e{&a->b};
  put_bitmap(&e, want);
}

void enc4_access(v4_args *a, uint32_t bits) {
  put_op(a, OP4_ACCESS);
  xenc e{&a->b};
  xe_u32(&e, bits);
}

void enc4_readdir(v4_args *a, uint64_t cookie, const unsigned char verf[8], uint32_t dircount,
                  uint32_t maxcount, const v4_bitmap2 &want) {
  put_op(a, OP4_READDIR);
  xenc e{&a->b};
  xe_u64(&e, cookie);
  xe_opaque_fixed(&e, verf, 8);
  xe_u32(&e, dircount);
  xe_u32(&e, maxcount);
  put_bitmap(&e, want);
}

void enc4_read(v4_args *a, const v4_stateid &sid, uint64_t off, uint32_t count) {
  put_op(a, OP4_READ);
  xenc e{&a->b};
  enc4_stateid(&e, sid);
  xe_u64(&e, off);
  xe_u32(&e, count);
}

void enc4_readlink(v4_args *a) {
  put_op(a, OP4_READLINK);
}

// No callback is offered: the program is 0 and the address unreachable, so a server
// has no way to recall and grants no delegation it would need to.
void enc4_setclientid(v4_args *a, const unsigned char verf[8], const void *id, size_t idn) {
  put_op(a, OP4_SETCLIENTID);
  xenc e{&a->b};
  xe_opaque_fixed(&e, verf, 8);
  xe_opaque(&e, id, idn);
  xe_u32(&e, 0);
  xe_string(&e, "tcp");
  xe_string(&e, "0.0.0.0.0.0");
  xe_u32(&e, 0);
}

void enc4_setclientid_confirm(v4_args *a, uint64_t clientid, const unsigned char confirm[8]) {
  put_op(a, OP4_SETCLIENTID_CONFIRM);
  xenc e{&a->b};
  xe_u64(&e, clientid);
  xe_opaque_fixed(&e, confirm, 8);
}

void enc4_open(v4_args *a, uint32_t seqid, uint32_t access, uint32_t deny, uint64_t clientid,
               const void *owner, size_t ownern, uint32_t create, const void *name, size_t namen) {
  if (access != OPEN4_SHARE_ACCESS_READ || deny != 0 || create != OPEN4_NOCREATE) {
    a->refused = true;
    return;
  }
  put_op(a, OP4_OPEN);
  xenc e{&a->b};
  xe_u32(&e, seqid);
  xe_u32(&e, access);
  xe_u32(&e, deny);
  xe_u64(&e, clientid);
  xe_opaque(&e, owner, ownern);
  xe_u32(&e, OPEN4_NOCREATE);
  xe_u32(&e, CLAIM_NULL);
  xe_opaque(&e, name, namen);
}

void enc4_open_confirm(v4_args *a, const v4_stateid &sid, uint32_t seqid) {
  put_op(a, OP4_OPEN_CONFIRM);
  xenc e{&a->b};
  enc4_stateid(&e, sid);
  xe_u32(&e, seqid);
}

void enc4_close(v4_args *a, uint32_t seqid, const v4_stateid &sid) {
  put_op(a, OP4_CLOSE);
  xenc e{&a->b};
  xe_u32(&e, seqid);
  enc4_stateid(&e, sid);
}

void enc4_delegreturn(v4_args *a, const v4_stateid &sid) {
  put_op(a, OP4_DELEGRETURN);
  xenc e{&a->b};
  enc4_stateid(&e, sid);
}

void enc4_renew(v4_args *a, uint64_t clientid) {
  put_op(a, OP4_RENEW);
  xenc e{&a->b};
  xe_u64(&e, clientid);
}
