// Request handling of the simulated server: one ONC RPC call in, the reply a
// read-only portmapper, MOUNT v3 and NFS v3 server would send out, shaped by the
// tree and the fault switches. NFS v4 calls go on to v4.cpp.
#include <stdlib.h>
#include <string.h>

#include "sim/server.h"
#include "wire/protocol.h"

namespace {

// The last byte is only a placeholder: sim_fh overwrites it with the handle generation, so
// sim_by_fh compares the first seven bytes with this array and checks the eighth separately.
constexpr unsigned char kFhMagic[8] = {'F', 'A', 'K', 'E', 'F', 'H', 0, 0};
constexpr size_t kMaxAuthBody = 400;
constexpr size_t kMaxPath = 1024;
constexpr size_t kMaxName = 1024;
constexpr uint32_t kMaxRead = 1048576;
// Length word sent with no bytes behind it when huge_len is set, so a client's bounds check is
// what gets exercised.
constexpr uint32_t kHugeLen = 0x7FFFFFF0;

// These values are the result of nx_sim_handle: callers treat a negative one as a refused
// connection and a positive one as a call that got no answer.
enum : int { REFUSED = -1, REPLIED = 0, SILENT = 1 };

// Only the credential's flavor is kept; its body and the verifier are decoded just to step over
// them.
struct call_head {
  uint32_t xid, prog, vers, proc, cred;
};

// Writes six words, 24 bytes, with an empty AUTH_NONE verifier. Results must be appended after it,
// so anything that decides accept_stat has to be decoded before this is called.
void reply_head(xenc *e, uint32_t xid, uint32_t accept_stat) {
  xe_u32(e, xid);
  xe_u32(e, RPC_REPLY);
  xe_u32(e, MSG_ACCEPTED);
  xe_u32(e, AUTH_NONE_FLAVOR);
  xe_u32(e, 0);
  xe_u32(e, accept_stat);
}

// The handle goes out as variable-length opaque data: a length word of 16, then the 16 bytes.
void put_fh(const fserver &F, xenc *e, const fnode *n) {
  unsigned char fh[NX_FAKE_FH_LEN];
  sim_fh(F, n, fh);
  xe_opaque(e, fh, sizeof fh);
}

// Encodes a fixed 84 bytes with no field tags, so order and widths must stay as they are. Without
// times_set, a directory reports size 4096, mtime gets a constant nanosecond part and ctime
// repeats the mtime seconds.
void put_fattr(xenc *e, const fnode *n) {
  bool dir = n->type == NF3DIR;
  xe_u32(e, static_cast<uint32_t>(n->type));
  xe_u32(e, dir ? 0755 : n->type == NF3LNK ? 0777 : 0644);
  xe_u32(e, dir ? 2 : 1);
  xe_u32(e, 0); // uid
  xe_u32(e, 0); // gid
  xe_u64(e, dir ? (n->times_set ? n->dir_size : 4096) : n->size);
  xe_u64(e, dir ? 0 : n->size); // used
  xe_u32(e, 0);                 // rdev
  xe_u32(e, 0);
  xe_u64(e, 42); // fsid
  xe_u64(e, n->fileid);
  xe_u32(e, n->mtime); // atime
  xe_u32(e, 0);
  xe_u32(e, n->mtime); // mtime
  xe_u32(e, n->times_set ? n->mtime_ns : 123000000);
  xe_u32(e, n->times_set ? n->ctime : n->mtime); // ctime
  xe_u32(e, n->times_set ? n->ctime_ns : 0);
}

// Attributes are optional on the wire: a 1 announces them, and a null node yields just the 0 that
// says they are absent.
void post_attr(xenc *e, const fnode *n) {
  if (!n) {
    xe_u32(e, 0);
    return;
  }
  xe_u32(e, 1);
  put_fattr(e, n);
}

// Compares length and raw bytes, so names need no terminator and case matters. With duplicate
// names the first child wins.
const fnode *child(const fnode *dir, const unsigned char *name, size_t len) {
  for (int i = 0; i < dir->nkids; i++) {
    const fnode *k = dir->kids[i];
    if (k->name && k->namen == len && memcmp(k->name, name, len) == 0) return k;
  }
  return nullptr;
}

// The root has no parent and stands in for its own, which keeps ".." at the top inside the tree.
const fnode *up(const fnode *n) {
  return n->parent ? n->parent : n;
}

// Content byte `off`: the text when there is one, else a rule mixing offset and file id.
unsigned char file_byte(const fnode *node, uint64_t off) {
  if (node->text) return off < node->textn ? node->text[off] : 0;
  // 7 * off alone would repeat every 256 bytes; off / 256 shifts each block by one. For off 256
  // and file id 2 the sum is 1792 + 1 + 62 = 1855, giving byte 63.
  return static_cast<unsigned char>((7 * off + off / 256 + 31 * node->fileid) & 0xFF);
}

// Runs before garbage and dispatch, so a call refused there is still counted, while dropped or
// undecodable calls are not.
void count_call(fserver &F, uint32_t prog, uint32_t vers, uint32_t proc) {
  if (prog == PROG_NFS && vers == 4) {
    if (proc <= NFSPROC4_COMPOUND) F.calls4[proc]++;
    return;
  }
  // An unknown program gets row -1 and is not counted; the limit of 31 on proc keeps the index
  // within the row.
  int row = prog == PROG_PMAP ? 0 : prog == PROG_MOUNT ? 1 : prog == PROG_NFS ? 2 : -1;
  if (row >= 0 && proc <= 31) F.calls[row][proc]++;
}

// Portmapper v2: GETPORT and NULL, no credentials required.
void pmap(const fserver &F, xdec *d, xenc *e, const call_head &h) {
  if (h.proc == PMAPPROC_GETPORT) {
    uint32_t prog = xd_u32(d);
    uint32_t vers = xd_u32(d);
    uint32_t prot = xd_u32(d);
    (void)xd_u32(d); // port
    // Port 0 is the portmapper's answer for "not registered" and stays in place when no branch
    // matches. MOUNT is matched without regard to protocol, NFS only for TCP.
    uint32_t port = 0;
    if (prog == PROG_MOUNT && vers == 3 && !F.v3_off)
      port = static_cast<uint32_t>(F.mount_port);
    else if (prog == PROG_NFS && prot == IPPROTO_TCP_NUM &&
             ((vers == 3 && !F.nfs_v4_only && !F.v3_off) || (vers == 4 && F.v4)))
      port = static_cast<uint32_t>(F.nfs_port);
    reply_head(e, h.xid, ACCEPT_SUCCESS);
    xe_u32(e, port);
  } else {
    reply_head(e, h.xid, h.proc == PMAPPROC_NULL ? ACCEPT_SUCCESS : ACCEPT_PROC_UNAVAIL);
  }
}

// XDR lists have no count: a 1 precedes each element and a 0 ends the list. Each export carries
// its own inner list of groups, closed before the next export starts.
void mount_export_list(const fserver &F, xenc *e) {
  for (int i = 0; i < F.nex; i++) {
    const fexport &x = F.ex[i];
    xe_u32(e, 1);
    // Ends the reply right after the oversized path length, leaving both lists unterminated.
    if (F.huge_len) {
      xe_u32(e, kHugeLen);
      return;
    }
    xe_string(e, x.path);
    for (int g = 0; g < x.ng; g++) {
      xe_u32(e, 1);
      xe_string(e, x.groups[g]);
    }
    xe_u32(e, 0);
  }
  xe_u32(e, 0);
}

void mount(const fserver &F, xdec *d, xenc *e, const call_head &h) {
  switch (h.proc) {
  case MNT3_NULL:
    reply_head(e, h.xid, ACCEPT_SUCCESS);
    return;
  case MNT3_EXPORT:
    reply_head(e, h.xid, ACCEPT_SUCCESS);
    mount_export_list(F, e);
    return;
  case MNT3_MNT:
  case MNT3_UMNT:
    break;
  default:
    reply_head(e, h.xid, ACCEPT_PROC_UNAVAIL);
    return;
  }
  // The path is decoded before any reply head is written, because a failure changes accept_stat to
  // GARBAGE_ARGS.
  size_t len = 0;
  const unsigned char *path = xd_opaque(d, &len, kMaxPath);
  if (!path) {
    reply_head(e, h.xid, ACCEPT_GARBAGE_ARGS);
    return;
  }
  reply_head(e, h.xid, ACCEPT_SUCCESS);
  // UMNT has no result body, and the path is not compared with the exports, so unmounting an
  // unknown one succeeds too.
  if (h.proc == MNT3_UMNT) return;
  // Tested before the search, so a denied server gives ACCES even for paths it does not export.
  if (F.mount_deny) {
    xe_u32(e, MNT3ERR_ACCES);
    return;
  }
  for (int i = 0; i < F.nex; i++) {
    const fexport &x = F.ex[i];
    // The match is exact: with "/a" exported, "/a/" gets NOENT.
    if (strlen(x.path) == len && memcmp(x.path, path, len) == 0) {
      xe_u32(e, MNT3_OK);
      put_fh(F, e, x.root);
      xe_u32(e, 1); // one flavor
      xe_u32(e, AUTH_SYS_FLAVOR);
      return;
    }
  }
  xe_u32(e, MNT3ERR_NOENT);
}

// On success the found object's handle and attributes come before the directory's attributes;
// NOTDIR and NOENT carry the directory's attributes alone.
void nfs_lookup(const fserver &F, xdec *d, xenc *e, const fnode *dir) {
  size_t len = 0;
  const unsigned char *name = xd_opaque(d, &len, kMaxName);
  if (!name) {
    xe_u32(e, NFS3ERR_INVAL);
    xe_u32(e, 0);
    return;
  }
  if (dir->type != NF3DIR) {
    xe_u32(e, NFS3ERR_NOTDIR);
    post_attr(e, dir);
    return;
  }
  const fnode *found;
  if (len == 1 && name[0] == '.')
    found = dir;
  else if (len == 2 && name[0] == '.' && name[1] == '.')
    found = up(dir);
  else
    found = child(dir, name, len);
  if (!found) {
    xe_u32(e, NFS3ERR_NOENT);
    post_attr(e, dir);
    return;
  }
  xe_u32(e, NFS3_OK);
  put_fh(F, e, found);
  post_attr(e, found);
  post_attr(e, dir);
}

// READ; -1 when the data buffer cannot be allocated.
int nfs_read(const fserver &F, xdec *d, xenc *e, const fnode *f) {
  uint64_t off = xd_u64(d);
  uint32_t count = xd_u32(d);
  uint32_t status = f->type == NF3DIR   ? NFS3ERR_ISDIR
                    : f->type == NF3LNK ? NFS3ERR_INVAL
                    : f->deny           ? NFS3ERR_ACCES
                                        : NFS3_OK;
  if (status != NFS3_OK) {
    xe_u32(e, status);
    post_attr(e, f);
    return 0;
  }
  // Example: size 10, offset 8 and count 100 give n = 100, left = 2, got = 2 and end of file set.
  // An offset at or past the end makes left 0 instead of wrapping the unsigned subtraction, and
  // the reply is an empty success.
  uint32_t n = count < kMaxRead ? count : kMaxRead;
  uint64_t left = off >= f->size ? 0 : f->size - off;
  uint32_t got = left < n ? static_cast<uint32_t>(left) : n;
  xe_u32(e, NFS3_OK);
  post_attr(e, f);
  xe_u32(e, got);
  // Makes the reply contradict itself: the count word already says got, then the data length
  // claims n + 100 and no data follows.
  if (F.bad_count) {
    xe_u32(e, 0);
    xe_u32(e, n + 100);
    return 0;
  }
  xe_u32(e, off + got >= f->size ? 1 : 0);
  // malloc(0) may return null, which would pass for an allocation failure on an empty read, so at
  // least one byte is requested.
  auto *buf = static_cast<unsigned char *>(malloc(got ? got : 1));
  if (!buf) return -1;
  for (uint32_t i = 0; i < got; i++)
    buf[i] = file_byte(f, off + i);
  xe_opaque(e, buf, got);
  free(buf);
  return 0;
}

// The client's size limits are not decoded; F.page alone bounds the entries in a reply.
void nfs_readdir(const fserver &F, xdec *d, xenc *e, const fnode *dir, bool plus) {
  uint64_t cookie = xd_u64(d);
  const unsigned char *verf_in = xd_opaque_fixed(d, 8);
  uint32_t status = plus && F.noplus      ? NFS3ERR_NOTSUPP
                    : dir->type != NF3DIR ? NFS3ERR_NOTDIR
                    : dir->deny           ? NFS3ERR_ACCES
                                          : NFS3_OK;
  unsigned char verf[8] = {};
  // With verf_change the verifier depends on the cookie. With boot 5, the first reply carries 5;
  // resuming at cookie 2 with that verifier is compared with 7 and gets BAD_COOKIE. Cookie 0
  // starts a listing and is not checked.
  verf[7] = static_cast<unsigned char>((F.boot + (F.verf_change ? cookie : 0)) & 0xFF);
  if (status == NFS3_OK && F.verf_change && cookie != 0) {
    static constexpr unsigned char zero[8] = {};
    if (memcmp(verf_in ? verf_in : zero, verf, 8) != 0) status = NFS3ERR_BAD_COOKIE;
  }
  if (status != NFS3_OK) {
    xe_u32(e, status);
    post_attr(e, dir);
    return;
  }
  xe_u32(e, NFS3_OK);
  post_attr(e, dir);
  xe_opaque_fixed(e, verf, 8);
  // Entry numbers: 0 ".", 1 "..", 2 + k the k-th child; an entry's cookie is its number + 1.
  uint64_t total = static_cast<uint64_t>(dir->nkids) + 2;
  // An entry's cookie is the number of the entry after it, so it serves directly as the resume
  // point. With three children and a page of 2, cookie 0 sends entries 0 and 1, cookie 2 sends 2
  // and 3, and cookie 4 sends entry 4 and reports the end.
  uint64_t next = cookie;
  for (int sent = 0; sent < F.page && next < total; sent++, next++) {
    const fnode *n = next == 0 ? dir : next == 1 ? up(dir) : dir->kids[next - 2];
    xe_u32(e, 1);
    xe_u64(e, n->fileid);
    if (next == 0)
      xe_string(e, ".");
    else if (next == 1)
      xe_string(e, "..");
    else
      xe_opaque(e, n->name, n->namen);
    xe_u64(e, next + 1);
    if (plus) {
      post_attr(e, n);
      xe_u32(e, 1);
      put_fh(F, e, n);
    }
  }
  xe_u32(e, 0);
  // A cookie at or past total sends no entries and still reports the end, so a listing terminates.
  xe_u32(e, next >= total ? 1 : 0);
}

void nfs_fsinfo(xenc *e, const fnode *n) {
  xe_u32(e, NFS3_OK);
  post_attr(e, n);
  // Equal to kMaxRead, where nfs_read cuts longer requests; change the two together.
  xe_u32(e, 1048576); // rtmax
  xe_u32(e, 131072);  // rtpref
  xe_u32(e, 4096);    // rtmult
  xe_u32(e, 1048576); // wtmax
  xe_u32(e, 131072);  // wtpref
  xe_u32(e, 4096);    // wtmult
  xe_u32(e, 32768);   // dtpref
  // Largest file size, 2^48 - 1.
  xe_u64(e, 0xFFFFFFFFFFFFull);
  xe_u32(e, 0); // time_delta
  xe_u32(e, 1);
  xe_u32(e, 27); // FSF3_LINK | FSF3_SYMLINK | FSF3_HOMOGENEOUS | FSF3_CANSETTIME
}

// Every NFS v3 procedure that does not write, but the two this server leaves out.
bool in_read_only_table(uint32_t proc) {
  // The upper bound comes first, so numbers beyond the v3 procedures are turned away whatever
  // nx_proc_writes says of them.
  return proc <= NFS3_COMMIT && !nx_proc_writes(PROG_NFS, proc) && proc != NFS3_FSSTAT &&
         proc != NFS3_PATHCONF;
}

int nfs(fserver &F, xdec *d, xenc *e, const call_head &h) {
  if (!in_read_only_table(h.proc)) {
    reply_head(e, h.xid, ACCEPT_PROC_UNAVAIL);
    return REPLIED;
  }
  if (h.proc == NFS3_NULL) {
    reply_head(e, h.xid, ACCEPT_SUCCESS);
    return REPLIED;
  }
  size_t fhn = 0;
  const unsigned char *fh = xd_opaque(d, &fhn, 64);
  if (!fh) {
    reply_head(e, h.xid, ACCEPT_GARBAGE_ARGS);
    return REPLIED;
  }
  // The result is not tested until the jukebox and stale switches have had their turn, so these
  // also act on calls with an unknown handle.
  const fnode *node = sim_by_fh(F, fh, fhn);
  reply_head(e, h.xid, ACCEPT_SUCCESS);
  bool lookup = h.proc == NFS3_LOOKUP;
  // Each call that reaches this point uses up one count; NULL and calls without a decodable handle
  // do not. While it is above 0 the stale count is left untouched.
  if (F.jukebox > 0) {
    F.jukebox--;
    xe_u32(e, NFS3ERR_JUKEBOX);
    xe_u32(e, 0);
    if (lookup) xe_u32(e, 0);
    return REPLIED;
  }
  // Only READ and READDIRPLUS consume this count; plain READDIR and the other procedures go on
  // working.
  if (F.stale > 0 && (h.proc == NFS3_READ || h.proc == NFS3_READDIRPLUS)) {
    F.stale--;
    xe_u32(e, NFS3ERR_STALE);
    xe_u32(e, 0);
    return REPLIED;
  }
  if (!node) {
    xe_u32(e, NFS3ERR_STALE);
    xe_u32(e, 0);
    if (lookup) xe_u32(e, 0);
    return REPLIED;
  }
  switch (h.proc) {
  case NFS3_GETATTR:
    xe_u32(e, NFS3_OK);
    put_fattr(e, node);
    break;
  case NFS3_LOOKUP:
    nfs_lookup(F, d, e, node);
    break;
  case NFS3_ACCESS: {
    // Read and lookup are granted. Like real servers, answer only the bits that were
    // asked for: some clients require the reply to equal the requested mask.
    uint32_t want = xd_u32(d);
    xe_u32(e, NFS3_OK);
    post_attr(e, node);
    // A request for 0x3F is answered with 3 and one for 2 with 2. A mask that cannot be decoded is
    // answered with 3.
    xe_u32(e, xd_ok(d) ? want & 3u : 3u);
    break;
  }
  case NFS3_READLINK:
    if (node->type != NF3LNK) {
      xe_u32(e, NFS3ERR_INVAL);
      post_attr(e, node);
    } else {
      xe_u32(e, NFS3_OK);
      post_attr(e, node);
      xe_string(e, node->target);
    }
    break;
  case NFS3_READ:
    // The reply is already partly encoded here; handle discards those bytes when it sees REFUSED.
    if (nfs_read(F, d, e, node) < 0) return REFUSED;
    break;
  case NFS3_READDIR:
  case NFS3_READDIRPLUS:
    nfs_readdir(F, d, e, node, h.proc == NFS3_READDIRPLUS);
    break;
  case NFS3_FSINFO:
    nfs_fsinfo(e, node);
    break;
  }
  return REPLIED;
}

int dispatch(nx_sim &s, int port, xdec *d, xenc *e, const call_head &h) {
  fserver &F = s.f;
  if (h.prog == PROG_PMAP) {
    // The portmapper is settled before the credential check below, so its callers may use any
    // flavor.
    if (port != NX_FAKE_PMAP_PORT || F.pmap_dead) return REFUSED;
    pmap(F, d, e, h);
    return REPLIED;
  }
  bool at_mount = h.prog == PROG_MOUNT && port == F.mount_port;
  bool at_nfs = h.prog == PROG_NFS && port == F.nfs_port;
  // A program asked for at another service's port is refused, as if nothing there served it.
  if (!at_mount && !at_nfs) return REFUSED;
  if (at_mount && F.v3_off) return REFUSED; // no MOUNT service without v3
  // Comes before the version and procedure checks, so even a NULL call to MOUNT or NFS needs
  // AUTH_SYS.
  if (F.tooweak || h.cred != AUTH_SYS_FLAVOR) {
    // Written word by word because a denied reply has neither the verifier nor the accept_stat
    // that reply_head adds.
    xe_u32(e, h.xid);
    xe_u32(e, RPC_REPLY);
    xe_u32(e, MSG_DENIED);
    xe_u32(e, REJECT_AUTH_ERROR);
    xe_u32(e, AUTH_TOOWEAK);
    return REPLIED;
  }
  if (at_nfs && h.vers == 4 && F.v4) {
    if (nx_fake_v4_call(s, d, e, h.xid, h.proc) != 0) return REFUSED;
    return REPLIED;
  }
  if (h.vers != 3 || (at_nfs && F.v3_off)) {
    // The versions served: MOUNT 3; NFS 3 unless switched off, and 4 when switched on.
    uint32_t low = at_nfs && F.v3_off ? 4 : 3, high = at_nfs && F.v4 ? 4 : 3;
    // Happens for NFS with v3 off and v4 not on: low is 4 and high is 3, an empty range, so the
    // program itself is reported as unavailable.
    if (low > high) {
      reply_head(e, h.xid, ACCEPT_PROG_UNAVAIL);
      return REPLIED;
    }
    reply_head(e, h.xid, ACCEPT_PROG_MISMATCH);
    xe_u32(e, low);
    xe_u32(e, high);
    return REPLIED;
  }
  if (at_mount) {
    mount(F, d, e, h);
    return REPLIED;
  }
  return nfs(F, d, e, h);
}

int handle(nx_sim &s, int port, const unsigned char *req, size_t n, nbuf *rep) {
  rep->n = 0;
  fserver &F = s.f;
  if (!F.loaded) return REFUSED;
  // Spent before anything is decoded, so malformed calls use up the count as well.
  if (F.drop > 0) {
    F.drop--;
    return REFUSED;
  }
  xdec d;
  // A null request is read as zero bytes, fails to decode and ends as SILENT.
  xd_init(&d, req, req ? n : 0);
  call_head h{};
  h.xid = xd_u32(&d);
  uint32_t mtype = xd_u32(&d);
  uint32_t rpcvers = xd_u32(&d);
  h.prog = xd_u32(&d);
  h.vers = xd_u32(&d);
  h.proc = xd_u32(&d);
  h.cred = xd_u32(&d);
  size_t len = 0;
  (void)xd_opaque(&d, &len, kMaxAuthBody);
  (void)xd_u32(&d); // verifier flavor
  (void)xd_opaque(&d, &len, kMaxAuthBody);
  // One check after all the header reads covers every one of them. Without a valid header there is
  // no dependable xid to answer to, so the call goes unanswered.
  if (!xd_ok(&d) || mtype != RPC_CALL || rpcvers != 2) return SILENT;
  count_call(F, h.prog, h.vers, h.proc);
  xenc e{rep};
  if (F.garbage != 0) {
    // The count acts while it is not 0, negative values included; wrap instead of overflowing.
    F.garbage = static_cast<int>(static_cast<unsigned>(F.garbage) - 1u);
    static constexpr unsigned char junk[9] = {0, 0, 'g', 'a', 'r', 'b', 'a', 'g', 'e'};
    // The nine bytes are the whole reply, and dispatch is skipped, so the jukebox and stale counts
    // are not spent.
    if (nbuf_put(rep, junk, sizeof junk) != 0) return REFUSED;
    return REPLIED;
  }
  int r = dispatch(s, port, &d, &e, h);
  // The encoders do not report failure one by one; the buffer's oom flag is looked at once here,
  // so a reply cut short by lack of memory is not passed off as complete.
  if (r == REPLIED && rep->oom) return REFUSED;
  if (r != REPLIED) rep->n = 0;
  return r;
}

} // namespace

// Gives code outside this anonymous namespace the same reply head.
void nx_fake_reply_head(xenc *e, uint32_t xid, uint32_t accept_stat) {
  reply_head(e, xid, accept_stat);
}

// A handle: 16 bytes, the magic, then the file id. The last byte of the magic holds the
// handles' generation (0 unless switched).
void sim_fh(const fserver &F, const fnode *node, unsigned char out[NX_FAKE_FH_LEN]) {
  // The id is stored big-endian: file id 0x0102 ends the handle with bytes 01 02. Only the low
  // byte of fh_epoch fits, so generations 256 apart give equal handles.
  memcpy(out, kFhMagic, sizeof kFhMagic);
  out[sizeof kFhMagic - 1] = static_cast<unsigned char>(F.fh_epoch);
  for (int i = 0; i < 8; i++)
    out[8 + i] = static_cast<unsigned char>(node->fileid >> (56 - 8 * i));
}

const fnode *sim_by_fh(const fserver &F, const unsigned char *fh, size_t n) {
  // A handle from another generation is rejected here, which nfs reports as STALE; changing
  // fh_epoch thus invalidates the handles clients hold.
  if (!fh || n != NX_FAKE_FH_LEN || memcmp(fh, kFhMagic, sizeof kFhMagic - 1) != 0 ||
      fh[sizeof kFhMagic - 1] != static_cast<unsigned char>(F.fh_epoch))
    return nullptr;
  uint64_t id = 0;
  for (size_t i = 8; i < NX_FAKE_FH_LEN; i++)
    id = id << 8 | fh[i];
  for (size_t i = 0; i < F.nbyid; i++)
    if (F.byid[i]->fileid == id) return F.byid[i];
  return nullptr;
}

// Takes the instance lock around sim_fh. Code running under handle already holds that lock and
// calls sim_fh and sim_by_fh directly.
void nx_sim_fh(nx_sim *s, const fnode *node, unsigned char out[NX_FAKE_FH_LEN]) {
  sim_lock g(*s);
  sim_fh(s->f, node, out);
}

const fnode *nx_sim_by_fh(nx_sim *s, const unsigned char *fh, size_t n) {
  sim_lock g(*s);
  return sim_by_fh(s->f, fh, n);
}

void nx_fake_fh(const fnode *node, unsigned char out[NX_FAKE_FH_LEN]) {
  nx_sim_fh(nx_fake_sim(), node, out);
}

const fnode *nx_fake_by_fh(const unsigned char *fh, size_t n) {
  return nx_sim_by_fh(nx_fake_sim(), fh, n);
}

// Takes no lock, since it depends on the node alone.
unsigned char nx_fake_file_byte(const fnode *node, uint64_t off) {
  return file_byte(node, off);
}

int nx_sim_handle(nx_sim *s, int port, int udp, const unsigned char *req, size_t n, nbuf *rep) {
  (void)udp;
  // Held for the whole call, so the fault counters, call counts and tree stay consistent from
  // decoding to the finished reply. The protocol does not affect the answer.
  sim_lock g(*s);
  return handle(*s, port, req, n, rep);
}

int nx_fake_handle(int port, int udp, const unsigned char *req, size_t n, nbuf *rep) {
  return nx_sim_handle(nx_fake_sim(), port, udp, req, n, rep);
}
