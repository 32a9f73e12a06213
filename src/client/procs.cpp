// The procedure tables of the three programs the client speaks (portmapper v2, MOUNT v3,
// NFS v3): the only procedures it can put on the wire, each with the largest reply record
// a legitimate server can send for the call's arguments, so that a longer one is refused
// as it arrives instead of being buffered and misread.
#include <algorithm>

#include "client/client.h"
#include "client/v4.h"

namespace {

// Parts of the replies, in bytes (RFC 1813 and RFC 1833 XDR).
constexpr size_t kWord = 4;
constexpr size_t kFattr = 84;                 // fattr3
constexpr size_t kPostAttr = kWord + kFattr;  // post_op_attr with attributes
constexpr size_t kHandle = kWord + NX_FHSIZE; // nfs_fh3 / fhandle3 of the longest handle
constexpr size_t kPathMax = 4096;             // nfspath3 targets the READLINK decoder takes
// MNT lists the server's auth flavors after the root handle. The decoder does not read
// them; a server offers a handful (AUTH_SYS, AUTH_NONE, the Kerberos pseudo-flavors), so
// 64 is far beyond any legitimate list.
constexpr size_t kMntFlavorsMax = 64;

// The word the arguments end with: READ's count, READDIR's count, READDIRPLUS's maxcount.
// 0 when the arguments are shorter than a word.
uint32_t last_word(const unsigned char *args, size_t n) {
  if (!args || n < kWord) return 0;
  const unsigned char *p = args + n - kWord;
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// A bound plus the count the call asked for, never beyond the transport's record limit
// (computed in 64 bits: a count near 2^32 must not wrap on 32-bit targets).
size_t plus_count(size_t fixed, const unsigned char *args, size_t n) {
  const uint64_t lim = uint64_t{fixed} + last_word(args, n);
  return static_cast<size_t>(std::min<uint64_t>(lim, NX_MAX_RECORD));
}

// NULL procedures and UMNT: no results.
size_t reply_void(const unsigned char *, size_t) {
  return NX_REPLY_HEAD_MAX;
}

// GETPORT: the port.
size_t reply_getport(const unsigned char *, size_t) {
  return NX_REPLY_HEAD_MAX + kWord;
}

// mountres3: status, the root handle, the flavor list (length and flavors).
size_t reply_mnt(const unsigned char *, size_t) {
  return NX_REPLY_HEAD_MAX + kWord + kHandle + kWord + kMntFlavorsMax * kWord;
}

// exports: as long as the server's list; only the record limit bounds it.
size_t reply_export(const unsigned char *, size_t) {
  return NX_MAX_RECORD;
}

// GETATTR3res: status, fattr3.
size_t reply_getattr(const unsigned char *, size_t) {
  return NX_REPLY_HEAD_MAX + kWord + kFattr;
}

// LOOKUP3resok: status, the object's handle, its attributes and the folder's.
size_t reply_lookup(const unsigned char *, size_t) {
  return NX_REPLY_HEAD_MAX + kWord + kHandle + 2 * kPostAttr;
}

// READLINK3resok: status, the link's attributes, the target (length and bytes).
size_t reply_readlink(const unsigned char *, size_t) {
  return NX_REPLY_HEAD_MAX + kWord + kPostAttr + kWord + kPathMax;
}

// READ3resok: the fixed part and the data the call asked for.
size_t reply_read(const unsigned char *args, size_t n) {
  return plus_count(NX_READ_REPLY_FIXED, args, n);
}

// READDIR / READDIRPLUS: the (max)count asked for bounds the whole READDIR3resok /
// READDIRPLUS3resok structure, so a reply is the status word and at most that much.
size_t reply_readdir(const unsigned char *args, size_t n) {
  return plus_count(NX_REPLY_HEAD_MAX + kWord, args, n);
}

// FSINFO3resok: status, attributes, rtmax to dtpref (7 words), maxfilesize, time_delta,
// properties.
size_t reply_fsinfo(const unsigned char *, size_t) {
  return NX_REPLY_HEAD_MAX + kWord + kPostAttr + 7 * kWord + 8 + 8 + kWord;
}

} // namespace

// The programs' tables lie side by side in this order, so that the host's view lists
// every procedure in one run; none of them changes the server.
constexpr nx_proc nx_procs[NX_NPROCS] = {
    {PROG_PMAP, 2, PMAPPROC_NULL, "PMAPPROC_NULL", reply_void},
    {PROG_PMAP, 2, PMAPPROC_GETPORT, "PMAPPROC_GETPORT", reply_getport},

    {PROG_MOUNT, 3, MNT3_NULL, "MOUNTPROC3_NULL", reply_void},
    {PROG_MOUNT, 3, MNT3_MNT, "MOUNTPROC3_MNT", reply_mnt},
    {PROG_MOUNT, 3, MNT3_UMNT, "MOUNTPROC3_UMNT", reply_void},
    {PROG_MOUNT, 3, MNT3_EXPORT, "MOUNTPROC3_EXPORT", reply_export},

    {PROG_NFS, 3, NFS3_NULL, "NFSPROC3_NULL", reply_void},
    {PROG_NFS, 3, NFS3_GETATTR, "NFSPROC3_GETATTR", reply_getattr},
    {PROG_NFS, 3, NFS3_LOOKUP, "NFSPROC3_LOOKUP", reply_lookup},
    {PROG_NFS, 3, NFS3_READLINK, "NFSPROC3_READLINK", reply_readlink},
    {PROG_NFS, 3, NFS3_READ, "NFSPROC3_READ", reply_read},
    {PROG_NFS, 3, NFS3_READDIR, "NFSPROC3_READDIR", reply_readdir},
    {PROG_NFS, 3, NFS3_READDIRPLUS, "NFSPROC3_READDIRPLUS", reply_readdir},
    {PROG_NFS, 3, NFS3_FSINFO, "NFSPROC3_FSINFO", reply_fsinfo},
};
const int nx_nprocs = NX_NPROCS;

constexpr nx_prog_procs nx_progs[NX_NPROGS] = {
    {PROG_PMAP, 2, nx_procs, 2},
    {PROG_MOUNT, 3, nx_procs + 2, 4},
    {PROG_NFS, 3, nx_procs + 6, 8},
};

namespace {

// Every row of nx_procs belongs to exactly one program's run, and that run's program.
constexpr bool runs_cover_the_rows() {
  const nx_proc *next = nx_procs;
  for (const nx_prog_procs &t : nx_progs) {
    if (t.procs != next) return false;
    for (int i = 0; i < t.n; i++)
      if (t.procs[i].prog != t.prog || t.procs[i].vers != t.vers) return false;
    next += t.n;
  }
  return next == nx_procs + NX_NPROCS;
}
static_assert(runs_cover_the_rows(), "the program tables must cover nx_procs in order");

} // namespace

const nx_proc *nx_proc_find(uint32_t prog, uint32_t vers, uint32_t proc) {
  if (prog == PROG_NFS && vers == 4) return nx_proc4_find(proc); // procs4.cpp
  for (const nx_prog_procs &t : nx_progs) {
    if (t.prog != prog || t.vers != vers) continue;
    for (int i = 0; i < t.n; i++)
      if (t.procs[i].proc == proc) return &t.procs[i];
    return nullptr;
  }
  return nullptr;
}

int nx_proc_allowed(uint32_t prog, uint32_t vers, uint32_t proc) {
  return nx_proc_find(prog, vers, proc) ? 1 : 0;
}

size_t nx_proc_max_reply(const nx_proc *p, const nbuf *args) {
  return p->max_reply(args ? args->p : nullptr, args ? args->n : 0);
}
