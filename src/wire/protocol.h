// ONC RPC, portmapper, MOUNT v3 and NFS v3 protocol numbers (RFC 5531, RFC 1813).
// Constants only, shared by the client core and the simulated server.
#pragma once

#include <stdint.h>

// The fixed uint32_t base gives these constants the width of an XDR unsigned integer. The two
// IPPROTO values are the transport numbers a PMAPPROC_GETPORT query carries.
enum : uint32_t {
  PROG_PMAP = 100000,
  PROG_NFS = 100003,
  PROG_MOUNT = 100005,
  PMAP_PORT = 111,
  IPPROTO_TCP_NUM = 6,
  IPPROTO_UDP_NUM = 17,
};

enum : uint32_t { RPC_CALL = 0, RPC_REPLY = 1 };
// MSG_ACCEPTED does not mean the call succeeded: an accept status follows the verifier, and
// results come only after ACCEPT_SUCCESS.
enum : uint32_t { MSG_ACCEPTED = 0, MSG_DENIED = 1 };
enum : uint32_t {
  ACCEPT_SUCCESS = 0,
  ACCEPT_PROG_UNAVAIL = 1,
  ACCEPT_PROG_MISMATCH = 2,
  ACCEPT_PROC_UNAVAIL = 3,
  ACCEPT_GARBAGE_ARGS = 4,
  ACCEPT_SYSTEM_ERR = 5,
};
// The value decides what follows in a denied reply: the lowest and highest RPC version for a
// mismatch, one authentication status for an error.
enum : uint32_t { REJECT_RPC_MISMATCH = 0, REJECT_AUTH_ERROR = 1 };
enum : uint32_t { AUTH_NONE_FLAVOR = 0, AUTH_SYS_FLAVOR = 1 };
// Only two of the protocol's authentication statuses have names here, so a reply may hold other
// values.
enum : uint32_t { AUTH_BADCRED = 1, AUTH_TOOWEAK = 5 };

enum : uint32_t { PMAPPROC_NULL = 0, PMAPPROC_SET = 1, PMAPPROC_UNSET = 2, PMAPPROC_GETPORT = 3 };

enum : uint32_t {
  MNT3_NULL = 0,
  MNT3_MNT = 1,
  MNT3_DUMP = 2,
  MNT3_UMNT = 3,
  MNT3_UMNTALL = 4,
  MNT3_EXPORT = 5,
};

enum : uint32_t {
  MNT3_OK = 0,
  MNT3ERR_PERM = 1,
  MNT3ERR_NOENT = 2,
  MNT3ERR_IO = 5,
  MNT3ERR_ACCES = 13,
  MNT3ERR_NOTDIR = 20,
  MNT3ERR_INVAL = 22,
  MNT3ERR_NAMETOOLONG = 63,
  MNT3ERR_NOTSUPP = 10004,
  MNT3ERR_SERVERFAULT = 10006,
};

enum : uint32_t {
  NFS3_NULL = 0,
  NFS3_GETATTR = 1,
  NFS3_SETATTR = 2,
  NFS3_LOOKUP = 3,
  NFS3_ACCESS = 4,
  NFS3_READLINK = 5,
  NFS3_READ = 6,
  NFS3_WRITE = 7,
  NFS3_CREATE = 8,
  NFS3_MKDIR = 9,
  NFS3_SYMLINK = 10,
  NFS3_MKNOD = 11,
  NFS3_REMOVE = 12,
  NFS3_RMDIR = 13,
  NFS3_RENAME = 14,
  NFS3_LINK = 15,
  NFS3_READDIR = 16,
  NFS3_READDIRPLUS = 17,
  NFS3_FSSTAT = 18,
  NFS3_FSINFO = 19,
  NFS3_PATHCONF = 20,
  NFS3_COMMIT = 21,
};

// The procedures of the three programs that change the server's state. Kept apart from
// the client's read-only procedure table, which the self-check holds against this list.
struct nx_prog_proc {
  // The program is part of the key because procedure numbers repeat: 1 is PMAPPROC_SET, MNT3_MNT
  // and NFS3_GETATTR.
  uint32_t prog;
  uint32_t proc;
};
inline constexpr nx_prog_proc nx_write_procs[] = {
    {PROG_PMAP, PMAPPROC_SET}, {PROG_PMAP, PMAPPROC_UNSET}, {PROG_MOUNT, MNT3_UMNTALL},
    {PROG_NFS, NFS3_SETATTR},  {PROG_NFS, NFS3_WRITE},     {PROG_NFS, NFS3_CREATE},
    {PROG_NFS, NFS3_MKDIR},    {PROG_NFS, NFS3_SYMLINK},   {PROG_NFS, NFS3_MKNOD},
    {PROG_NFS, NFS3_REMOVE},   {PROG_NFS, NFS3_RMDIR},     {PROG_NFS, NFS3_RENAME},
    {PROG_NFS, NFS3_LINK},     {PROG_NFS, NFS3_COMMIT},
};
// Scans the table for an exact pair, also at compile time: PROG_MOUNT with 4 (MNT3_UMNTALL) gives
// true, PROG_NFS with 4 (NFS3_ACCESS) gives false.
constexpr bool nx_proc_writes(uint32_t prog, uint32_t proc) {
  for (const nx_prog_proc &w : nx_write_procs)
    if (w.prog == prog && w.proc == proc) return true;
  // Unlisted pairs, unknown programs included, count as not writing, so a new state-changing
  // procedure must be added to the table.
  return false;
}

enum : uint32_t {
  NFS3_OK = 0,
  NFS3ERR_PERM = 1,
  NFS3ERR_NOENT = 2,
  NFS3ERR_IO = 5,
  NFS3ERR_NXIO = 6,
  NFS3ERR_ACCES = 13,
  NFS3ERR_EXIST = 17,
  NFS3ERR_XDEV = 18,
  NFS3ERR_NODEV = 19,
  NFS3ERR_NOTDIR = 20,
  NFS3ERR_ISDIR = 21,
  NFS3ERR_INVAL = 22,
  NFS3ERR_FBIG = 27,
  NFS3ERR_NOSPC = 28,
  NFS3ERR_ROFS = 30,
  NFS3ERR_MLINK = 31,
  NFS3ERR_NAMETOOLONG = 63,
  NFS3ERR_NOTEMPTY = 66,
  NFS3ERR_DQUOT = 69,
  NFS3ERR_STALE = 70,
  NFS3ERR_REMOTE = 71,
  NFS3ERR_BADHANDLE = 10001,
  NFS3ERR_NOT_SYNC = 10002,
  NFS3ERR_BAD_COOKIE = 10003,
  NFS3ERR_NOTSUPP = 10004,
  NFS3ERR_TOOSMALL = 10005,
  NFS3ERR_SERVERFAULT = 10006,
  NFS3ERR_BADTYPE = 10007,
  // The server cannot finish the request in time; the client may retry later with a new XID.
  NFS3ERR_JUKEBOX = 10008,
};

// File types start at 1, so a zeroed field matches none of them.
enum : uint32_t { NF3REG = 1, NF3DIR = 2, NF3BLK = 3, NF3CHR = 4, NF3LNK = 5, NF3SOCK = 6, NF3FIFO = 7 };
