// NFS v3 client core: the session, result codes, the read-only procedure tables and the
// RPC call path, portmapper and MOUNT, NFS handle/attribute codecs and FSINFO, path
// resolution with the lookup cache, directory listing and pipelined reading.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kvnfsc.h"
#include "transport/transport.h"
#include "wire/log.h"
#include "wire/protocol.h"
#include "wire/wire.h"

// ---- Result codes ---------------------------------------------------------------

// The public result codes under the internal names.
enum {
  NX_OK = KVNFSC_OK,
  NX_ENET = KVNFSC_ENET,
  NX_EPROTO = KVNFSC_EPROTO,
  NX_EAUTH = KVNFSC_EAUTH,
  NX_EACCES = KVNFSC_EACCES,
  NX_ENOENT = KVNFSC_ENOENT,
  NX_ESTALE = KVNFSC_ESTALE,
  NX_ENOTDIR = KVNFSC_ENOTDIR,
  NX_EISDIR = KVNFSC_EISDIR,
  NX_ENOTSUP = KVNFSC_ENOTSUP,
  NX_EINVAL = KVNFSC_EINVAL,
  NX_ENOTCONN = KVNFSC_ENOTCONN,
  NX_ERESVPORT = KVNFSC_ERESVPORT,
  NX_ELIMIT = KVNFSC_ELIMIT,
  NX_ENOMEM = KVNFSC_ENOMEM,
  NX_ESERVER = KVNFSC_ESERVER,
  NX_ENOPROG = KVNFSC_ENOPROG,
  NX_EUNSAFE = KVNFSC_EUNSAFE,
  NX_ECHARSET = KVNFSC_ECHARSET,
  NX_ECANCELLED = KVNFSC_ECANCELLED,
};

// The code's fixed text; "unknown error" for any value outside the list. Never NULL.
const char *nx_code_text(int code);

// ---- Records ---------------------------------------------------------------------

constexpr uint32_t NX_FHSIZE = 64;   // NFS3_FHSIZE: the decode bound of a v3 handle
constexpr uint32_t NX_FHSIZE4 = 128; // NFS4_FHSIZE: the decode bound of a v4 handle

// nfs_fh3 or nfs_fh4: opaque, copied as a whole record, never interpreted. The record
// holds the longest v4 handle; listings keep theirs at their own length (nx_fh_ref).
struct nx_fh {
  unsigned char d[NX_FHSIZE4];
  uint32_t n;
};

// A listed entry's handle: its n bytes where the entry keeps them (after its name's
// bytes), valid as long as the entry's raw bytes are. It reads as a handle record.
struct nx_fh_ref {
  const unsigned char *d;
  uint32_t n;
  operator nx_fh() const { // NOLINT(google-explicit-constructor): a record's copy
    nx_fh h{};
    h.n = n <= NX_FHSIZE4 ? n : 0;
    for (uint32_t i = 0; i < h.n; i++)
      h.d[i] = d[i];
    return h;
  }
};
inline bool nx_fh_same(const nx_fh_ref &a, const nx_fh &b) {
  if (a.n != b.n) return false;
  for (uint32_t i = 0; i < a.n; i++)
    if (a.d[i] != b.d[i]) return false;
  return true;
}

// fattr3 without rdev.
struct nx_attr {
  uint32_t type;
  uint32_t mode;
  uint32_t nlink;
  uint32_t uid;
  uint32_t gid;
  uint64_t size;
  uint64_t used;
  uint64_t fsid;
  uint64_t fileid;
  uint32_t atime_s, atime_ns;
  uint32_t mtime_s, mtime_ns;
  uint32_t ctime_s, ctime_ns;
};

// One lookup-cache entry: normalised UTF-8 path from the export root ("/a/b").
struct nx_cache_entry {
  char *path;
  nx_fh fh;
  nx_attr a;
};

constexpr int NX_CACHE_MAX = 4096;

// Buffers of nx_read's batches, kept in the session between calls (read.cpp).
struct nx_read_bufs;
// Read-ahead windows of the files being streamed (readahead.cpp).
struct nx_ra;
// Names of one listed folder of an "auto" session whose spelling is not their bytes (spell.cpp).
struct nx_spell_dir;
// Folders kept as they were listed, with their change attributes (dircache.cpp).
struct nx_dc;
// One folder the directory cache keeps.
struct nx_dc_dir;
// The caches of a mounted export that every worker of a session shares (resolve.cpp).
struct nx_mcache;
// A v4 session's client id, open owner and opens (v4state.cpp).
struct nx_v4;

// What the host chooses for a session beyond where it connects: set by the option
// setters and the settings document, read by the calls, kept when the session is reset.
struct nx_opts {
  int charset;          // CS_* of names on the wire
  int use_cache;        // lookup cache on
  int fixed_mount_port; // 0: ask the portmapper
  int fixed_nfs_port;   // 0: ask the portmapper
  int rsize_override;   // 0: READ size from FSINFO
  int pipeline;         // READ calls in flight
  int hidden_mode;      // 0 none, 1 folders, 2 folders and files
  int reconnect;        // an established session rides out dropped connections (rpc.cpp)
  int readahead;        // read-ahead window per streaming file in bytes; 0: off
  int dircache;         // most entries the directory cache holds over all folders; 0: off
  int nfs_version;      // 3, 4 (v4.0 on the NFS port, no portmapper or MOUNT) or 0 (auto)
};

constexpr int NX_LIVE_PORTS = 8;

// What a session has seen of faults, for the host (kvnfsc_stats_json).
struct nx_fault_stats {
  int64_t reconnects;       // calls sent again after a failed attempt
  char last_fault[256];     // the transport's message of the last failed attempt
  int64_t last_recovery_ms; // from that fault to the exchange's success; -1: none
};

// A session is three records: the connection (where calls go and what the engine keeps
// for them), the mounted export (what is known of it and cached about it) and the host's
// options. Each is reset on its own: a reconnect renews the first, a mount the second,
// and only the setters change the third.

// The connection: transport, server and credentials, ports, the XID, the calls made and
// what the engine has seen of faults.
struct nx_conn {
  nx_tx *tx;
  int own_tx;
  char host[256];
  int uid;
  int gid;
  int timeout_ms;
  int secure;
  int mount_port;
  int nfs_port;
  int mount_udp; // MOUNT is registered over UDP only: its calls go as datagrams
  int vers;      // the NFS version connected with: 3, or 4 (COMPOUNDs, no MOUNT)
  nx_v4 *v4;     // v4 only: this worker's client id, open owner and opens, made when first needed
  int connected;
  uint32_t xid;
  int64_t rpcs;
  char stamp_host[64];
  int jukebox_retries;
  void (*sleep_ms)(int ms);      // the NFS3ERR_JUKEBOX back-off sleep: nx_sleep_ms
  int live_ports[NX_LIVE_PORTS]; // ports that have answered this session (rpc.cpp)
  int nlive;
  nx_fault_stats faults;
};

// The mounted export: its root and transfer limits, the lookup cache, the spellings an
// "auto" session handed out, the reading buffers and windows, and what was read.
struct nx_mnt {
  int mounted;
  char *export_path;
  char *export_raw; // the bytes of export_path that the server mounted
  size_t export_rawn;
  nx_fh root;
  uint32_t rtmax, rtpref, rtmult, wtmax, wtpref, dtpref;
  uint64_t maxfilesize;
  uint32_t fsprops;
  int have_fsinfo;
  int no_plus;
  // The lookup cache, the spellings and the directory cache, behind one lock: made by the
  // session's mount (or its first cache entry) and owned by it; a worker of the session
  // (nx_sess_clone) uses its owner's. NULL before: the caches hold nothing.
  nx_mcache *mc;
  int own_mc;
  nx_read_bufs *read_bufs; // NULL until the first nx_read; released by nx_sess_free
  nx_ra *ra;               // read-ahead windows; NULL until the first read that uses one
  // Counters that other threads read while this session works (nx_count, nx_counted).
  int64_t bytes_read;    // file bytes nx_read delivered
  int64_t ra_hits;       // reads served from the read-ahead window
  int64_t ra_prefetched; // bytes the read-ahead fetched before they were asked for
};

// A counter of a session that other threads read: added to and read atomically.
inline void nx_count(int64_t *c, int64_t v) {
  __atomic_fetch_add(c, v, __ATOMIC_RELAXED);
}
inline int64_t nx_counted(const int64_t *c) {
  return __atomic_load_n(c, __ATOMIC_RELAXED);
}

// One session with a server: the three records, and what its calls report. nx_fail
// records a failure as it happens (last_code, last_err, counted in nfails); a fall-back
// a call took on its way to success is noted apart (nx_note). Where an exported function
// or a plug-in table entry returns, the front door copies what the call reports into the
// host's record once (kvnfsc_last_error reads that record, not these fields).
struct nx_sess : nx_conn, nx_mnt {
  nx_opts opt;
  int last_code;
  char last_err[512];
  int64_t nfails;
  char note[512];
};

// ---- Session, failures and status mapping (session.cpp) --------------------------

void nx_opts_init(nx_opts *o);
void nx_sess_init(nx_sess *s);
void nx_sess_free(nx_sess *s);
// Frees what the session holds and starts it afresh, keeping its transport-independent
// choices: the options and the failure recorded last.
void nx_sess_reset(nx_sess *s);
// Makes `w` (initialised, holding nothing) a copy of the session `from` for another
// thread: the same server, credentials, ports, options, export, root and transfer
// limits, and `from`'s caches shared (from's owner must outlive w); its XIDs start
// apart by `salt`, and it has reading buffers, read-ahead windows and counters of its
// own and no transport (the caller gives it one). Sends nothing.
[[nodiscard]] int nx_sess_clone(nx_sess *w, const nx_sess *from, uint32_t salt);
// The text of the connection's last fault, copied (another thread may write it).
void nx_fault_text(const nx_conn *c, char *out, size_t n);
void nx_fault_text_set(nx_conn *c, const char *text);

// Records code and message (at most 511 characters) in the session; returns code.
int nx_fail(nx_sess *s, int code, const char *fmt, ...) __attribute__((format(printf, 3, 4)));
// Notes a fall-back the call in progress took (not a failure): the host is told of it when
// the call succeeds.
void nx_note(nx_sess *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

int nx_code_from_nfsstat(uint32_t st);
int nx_code_from_mntstat(uint32_t st);
const char *nfsstat_name(uint32_t st);

// ---- Procedure tables (procs.cpp) -------------------------------------------------

// One procedure the client may put on the wire. max_reply gives the largest reply record
// (RPC header included, at most NX_MAX_RECORD) that a legitimate server sends for a call
// with these argument bytes; the call path refuses a longer one as it arrives.
struct nx_proc {
  uint32_t prog;
  uint32_t vers;
  uint32_t proc;
  const char *name;
  size_t (*max_reply)(const unsigned char *args, size_t n);
};

// The read-only table: the portmapper v2, MOUNT v3 and NFS v3 tables side by side.
constexpr int NX_NPROCS = 14;
extern const nx_proc nx_procs[NX_NPROCS];
extern const int nx_nprocs;

// One program and version and its procedures (a run of nx_procs).
struct nx_prog_procs {
  uint32_t prog;
  uint32_t vers;
  const nx_proc *procs;
  int n;
};
constexpr int NX_NPROGS = 3;
extern const nx_prog_procs nx_progs[NX_NPROGS];

// The entry of prog/vers/proc, NULL when the client may not send it.
const nx_proc *nx_proc_find(uint32_t prog, uint32_t vers, uint32_t proc);
int nx_proc_allowed(uint32_t prog, uint32_t vers, uint32_t proc);
// The entry's reply limit for the encoded arguments (NULL: none).
size_t nx_proc_max_reply(const nx_proc *p, const nbuf *args);

// The NFS v4.0 operations (procs4.cpp): the program's NULL and COMPOUND procedures are
// the client's, and a COMPOUND's reply bound admits only the operations it encodes.
// One v4.0 operation. `writes`: it changes the file system or its locks (OPEN unless in
// the one form the client sends). `encodable`: the client has an encoder for it; the
// COMPOUND reply bound refuses any request carrying another operation.
struct nx_op4 {
  uint32_t op;
  const char *name;
  bool writes;
  bool encodable;
};
constexpr int NX_NOPS4 = 37; // ACCESS (3) to RELEASE_LOCKOWNER (39)
extern const nx_op4 nx_ops4[NX_NOPS4];
// The entry of an operation number, NULL outside the v4.0 operations.
const nx_op4 *nx_op4_find(uint32_t op);
const char *nx_op4_name(uint32_t op);
// The largest COMPOUND reply for these arguments; 0 when they are malformed or carry an
// operation the client may not send (the call is then refused before the transport).
size_t nx_compound_max_reply(const unsigned char *args, size_t n);

// ---- RPC call path (rpc.cpp) -------------------------------------------------------

// One call: build, send through the session's transport, check the reply header.
// On NX_OK the decoder stands at the procedure's results inside `rep`.
[[nodiscard]] int rpc(nx_sess *s, uint32_t prog, uint32_t proc, int port, int udp, const nbuf *args,
                      nbuf *rep, xdec *d);
// rpc() with a time-out of its own for this one call. Like every call, it refuses a
// reply longer than the procedure's entry allows for these arguments with NX_ELIMIT,
// before the reply is buffered.
[[nodiscard]] int rpc_to(nx_sess *s, uint32_t prog, uint32_t proc, int port, int udp,
                         int timeout_ms, const nbuf *args, nbuf *rep, xdec *d);
// rpc() under an absolute deadline on the nx_now_ms clock.
[[nodiscard]] int rpc_until(nx_sess *s, uint32_t prog, uint32_t proc, int port, int udp,
                            int64_t deadline, const nbuf *args, nbuf *rep, xdec *d);
// k built calls sent together (callv when k > 1 and the transport has it, else one by
// one, stopping at the first failure) and all their replies collected into c[i].rep
// before the deadline; calls whose replies were lost go again where the session rides
// out dropped connections.
[[nodiscard]] int exchange(nx_sess *s, int port, int udp, int64_t deadline, nx_call *c, int k);
// The most an RPC reply carries before a procedure's results: XID, message type, reply
// status, a verifier with the largest body (400 bytes) and the accept status.
constexpr size_t NX_REPLY_HEAD_MAX = 4 * 5 + 400 + 4;
// A READ reply beyond its data: RPC header, status, post-op attributes (4 + 84), count,
// eof, the data's length word, and up to 3 bytes padding the data.
constexpr size_t NX_READ_REPLY_FIXED = NX_REPLY_HEAD_MAX + 4 + 88 + 4 + 4 + 4 + 3;
// k built NFS calls written on a lane without waiting for their replies.
[[nodiscard]] int send_calls(nx_sess *s, int lane, int64_t deadline, nx_call *c, int k);
// Waits until the deadline for the next reply on the lane among the k calls (those not
// answered are the lane's outstanding calls, sent again when the lane is lost and the
// session rides out dropped connections); the index of the call answered, or a
// recorded code.
[[nodiscard]] int collect_reply(nx_sess *s, int lane, int64_t deadline, nx_call *c, int k);
// The one NFS3ERR_JUKEBOX back-off: false once *attempt has used the session's retries,
// else sleeps 50 ms doubled per attempt (at most 1600 ms), counts it and gives true.
[[nodiscard]] bool busy_retry(nx_sess *s, int *attempt);
// Accounts one READ reply of `got` (>= 0) bytes of the `want` asked at `at`, for the batched
// reads of both versions: 1 when it was whole (the batch goes on); 0 when it was short (at
// eof the read ends there, *end = *pos; otherwise the next batch goes on from *pos); a
// recorded NX_EPROTO for a second reply in a row with no data and no eof before `size`,
// which is no progress, never the end of the file a caller would take it for.
[[nodiscard]] int nx_read_took(nx_sess *s, uint64_t at, int64_t got, int64_t want, int eof,
                               uint64_t size, uint64_t *pos, uint64_t *end, bool *empty_retry);
// Empties `call` and fills it with a complete call message under a fresh XID;
// *max_reply (when given) receives the procedure's reply limit for these arguments.
[[nodiscard]] int build_call(nx_sess *s, nbuf *call, uint32_t prog, uint32_t proc, const nbuf *args,
                             uint32_t *xid, size_t *max_reply = nullptr);
// Validates the reply header; on NX_OK the decoder stands after it.
[[nodiscard]] int check_reply(nx_sess *s, const nbuf *rep, uint32_t xid, xdec *d);
// Records that the host's cancel flag ended a wait: NX_ECANCELLED "cancelled".
int fail_cancelled(nx_sess *s);
// Maps a non-zero transport result to a code and records it (NX_ECANCELLED while the
// host's cancel flag is set).
int tx_err(nx_sess *s, const nx_xfer *x, int r);
// Records a decoding failure: NX_ELIMIT when d->err is 2, NX_EPROTO otherwise.
int limit_or_proto(nx_sess *s, const xdec *d, const char *label);
// Appends the credential: AUTH_NONE for the portmapper, AUTH_SYS otherwise.
void put_auth(const nx_sess *s, xenc *e, uint32_t prog);

// ---- Log lines of the call engine (calllog.cpp) -------------------------------------

// The name of a result code ("KVNFSC_ENOENT").
const char *nx_code_name(int code);
// One debug line for each of k calls of an exchange begun at since_us (nx_log_clock) that
// ended with code: procedure, XID, bytes each way, microseconds and what its reply says.
// Returns code.
int nx_log_calls(const nx_call *c, int k, int64_t since_us, int code);
// Notes the sending time of k outstanding calls, and the debug line of one collected.
void nx_log_sent(nx_call *c, int k);
void nx_log_lane_call(const nx_call *c, int code);
// The debug line of each outstanding call among c[0..k) whose reply will not be read.
void nx_log_unanswered(const nx_call *c, int k, const char *why);
// Warnings: an attempt of an exchange failed (again: it is sent once more), and an
// exchange succeeded after a fault.
void nx_log_fault(const char *host, int port, const char *why, bool again);
void nx_log_recovered(const char *host, int port, int64_t ms, bool lost_reserved);
// A read-ahead window given up after a fault (the failure recorded in s).
void nx_log_window_lost(const nx_sess *s, int lane);
// The error line of an entry point (an exported function, a plug-in table entry) that
// returns the failure rc to the host: its name, the code and the message recorded in s,
// with quoted names masked (the whole message follows at debug level). Returns rc; a
// result of 0 or more logs nothing.
int nx_log_failure(const nx_sess *s, const char *entry, int rc);
// The same with the message given (a failure recorded in no session).
int nx_log_failed(const char *entry, int rc, const char *msg);
// A failure an entry point records but returns past (an unmount nobody answered), as a
// warning.
void nx_log_warning(const char *entry, int code, const char *msg);

// ---- Lookup cache (resolve.cpp) ----------------------------------------------------

void cache_clear(nx_sess *s);
// 1 and fills fh/a (either may be NULL) when `key` is cached, else 0.
int cache_get(const nx_sess *s, const char *key, nx_fh *fh, nx_attr *a);
// Adds an entry when fewer than NX_CACHE_MAX are held; a failed allocation is ignored.
void cache_put(nx_sess *s, const char *key, const nx_fh *fh, const nx_attr *a);

// ---- Portmapper, exports and mount (mount.cpp) -------------------------------------

struct nx_export {
  char *path;
  char **groups;
  int ngroups;
};

[[nodiscard]] int nx_connect(nx_sess *s, const char *host, int uid, int gid, int timeout_ms,
                             int secure);
// The one way a session is opened: it takes tx (owned from now on; NULL records
// NX_ENOMEM) in place of any transport it owned, and connects with its options.
[[nodiscard]] int nx_sess_open(nx_sess *s, nx_tx *tx, const char *host, int uid, int gid,
                               int timeout_ms, int secure);
[[nodiscard]] int getport(nx_sess *s, uint32_t prog, uint32_t proto, uint32_t *port);
// getport() with both its attempts (TCP, then UDP) under one deadline.
[[nodiscard]] int getport_until(nx_sess *s, uint32_t prog, uint32_t proto, int64_t deadline,
                                uint32_t *port);
[[nodiscard]] int nx_exports(nx_sess *s, nx_export **out, int *n);
void nx_exports_free(nx_export *v, int n);
[[nodiscard]] int nx_mount(nx_sess *s, const char *path);
void nx_umount(nx_sess *s);

// ---- NFS codecs, calls and FSINFO (nfs.cpp) ----------------------------------------

void enc_fh(xenc *e, const nx_fh *fh);
int dec_fh(xdec *d, nx_fh *fh);
int dec_post_fh(xdec *d, nx_fh *fh);
void dec_fattr(xdec *d, nx_attr *a);
int dec_post_attr(xdec *d, nx_attr *a);
const char *nx_kind(uint32_t type);
int64_t nx_mtime_ms(const nx_attr *a);

// NFS call with NFS3ERR_JUKEBOX back-off; on NX_OK the decoder stands after the status
// word, which is stored in *status (never NFS3ERR_JUKEBOX).
[[nodiscard]] int nfs_rpc(nx_sess *s, uint32_t proc, const nbuf *args, nbuf *rep, xdec *d,
                          uint32_t *status);
[[nodiscard]] int nx_fsinfo(nx_sess *s);
uint32_t nx_rsize(const nx_sess *s);
[[nodiscard]] int getattr(nx_sess *s, const nx_fh *fh, nx_attr *a);
// The back-off sleep every session starts with (nanosleep; an interrupted sleep is not
// resumed). A caller that must not wait gives its session another sleep_ms.
void nx_sleep_ms(int ms);

// ---- Directory listing (list.cpp) --------------------------------------------------

// One listed entry. raw holds the name's bytes, a NUL, then the handle's bytes (has_fh),
// so that an entry keeps its handle at the handle's own length.
struct nx_entry {
  char *name;
  char *raw;
  size_t rawn;
  nx_attr a;
  int has_attr;
  int has_fh;
  int hidden;
  nx_fh_ref fh;
};
// Sets the entry's raw bytes (name and handle, or no handle for NULL), freeing any it
// had; false when memory runs out (the entry then has none).
[[nodiscard]] bool nx_entry_set_raw(nx_entry *e, const void *name, size_t n, const nx_fh *fh);
// The handle a later LOOKUP found, added after the name's bytes; false when memory runs out
// (the entry stays as it was).
[[nodiscard]] bool nx_entry_set_fh(nx_entry *e, const nx_fh *fh);

// pages and used_plus may be NULL.
[[nodiscard]] int nx_list(nx_sess *s, const char *path, nx_entry **out, int *n, int *pages,
                          int *used_plus);
// nx_list, except that a folder the directory cache serves is lent (*lent, to be given
// back with nx_dc_release; *out is then NULL) instead of copied. *lent is NULL otherwise.
[[nodiscard]] int nx_list_lent(nx_sess *s, const char *path, nx_dc_dir **lent, nx_entry **out,
                               int *n, int *pages, int *used_plus);
void nx_entries_free(nx_entry *v, int n);
int nx_hidden_name(const char *name);

// ---- Directory cache (dircache.cpp) -----------------------------------------------

constexpr int NX_DIRCACHE_MIN = 1000;
constexpr int NX_DIRCACHE_MAX = 10000000;
// 0 (off) or a bound of NX_DIRCACHE_MIN to NX_DIRCACHE_MAX entries.
inline bool nx_dircache_valid(int entries) {
  return entries == 0 || (entries >= NX_DIRCACHE_MIN && entries <= NX_DIRCACHE_MAX);
}
// How long a listed entry's attributes stand in for a LOOKUP of it (nx_dc_stat).
constexpr int64_t NX_DC_ATTR_MS = 3000;
// A folder changed this close to the server's time may change again in the same
// timestamp tick without its attributes showing it: such a listing is not kept.
constexpr int64_t NX_DC_TICK_MS = 2000;

// What shows whether a folder changed since it was listed: its mtime, ctime and size
// (in `a`), and over v4 its change attribute as well. Kept per folder by the directory
// cache, never per entry.
struct nx_dir_stamp {
  nx_attr a;
  uint64_t change;
  int has_change;
};
// The folder's stamp fresh from the server: GETATTR, over v4 with the change attribute.
[[nodiscard]] int nx_dir_stamp_get(nx_sess *s, const nx_fh *dir, nx_dir_stamp *out);

// 1 when the folder with this handle is held.
int nx_dc_has(const nx_sess *s, const nx_fh *dir);
// The held listing of the folder when `now` (its stamp, fresh from the server) shows the
// change attributes it was listed with (and its change attribute, when it was listed with
// one): every entry copied into *out (the caller frees them with nx_entries_free), with
// the listing's pages and READDIRPLUS use. 1 when served, 0 when not held or changed (the
// folder is dropped then), or a negative code when memory ran out.
[[nodiscard]] int nx_dc_take(nx_sess *s, const nx_fh *dir, const nx_dir_stamp *now, nx_entry **out,
                             int *n, int *pages, int *plus);
// The kept folder itself, lent, when `now` shows the change attributes it was listed
// with; NULL otherwise. It stays as it is until nx_dc_release, whatever the cache does
// with it meanwhile.
nx_dc_dir *nx_dc_lend(nx_sess *s, const nx_fh *dir, const nx_dir_stamp *now);
void nx_dc_release(nx_dc_dir *d);
int nx_dc_count(const nx_dc_dir *d);
// The entries of a kept folder whose names a hidden mode may hide (nx_hidden_name), in
// order: their count, and their indices in *idx.
int nx_dc_dotted(const nx_dc_dir *d, const int **idx);
uint32_t nx_dc_type(const nx_dc_dir *d, int i);
void nx_dc_listing(const nx_dc_dir *d, int *pages, int *plus);
// Entry i of a kept folder; its name and raw point into the folder, not to be freed.
void nx_dc_entry(const nx_dc_dir *d, int i, nx_entry *e);
// Keeps a finished listing of the folder `path` (sorted, spelled) when `stable` (the
// folder's stamp stayed `a` throughout), it is not too recent and fits the bound.
// Whatever the folder held before goes, and with it the lookup-cache entries and
// spellings of names it no longer holds. `fetched_ms` (nx_now_ms) is when the
// listing started.
void nx_dc_keep(nx_sess *s, const char *path, const nx_fh *dir, const nx_dir_stamp *a, bool stable,
                const nx_entry *v, int n, int pages, int plus, int64_t fetched_ms);
// 1 and the attributes a held listing gave `path` when that listing is younger than
// NX_DC_ATTR_MS, else 0.
int nx_dc_stat(nx_sess *s, const char *path, nx_attr *a);
// Gives way to the bound the session's option now sets (everything when it is 0).
void nx_dc_trim(nx_sess *s);
// Forgets every folder (run with the lookup cache's cache_clear).
void nx_dc_clear(nx_sess *s);
// Folders, entries and bytes held.
struct nx_dc_usage {
  int64_t folders, entries, bytes, name_bytes;
};
nx_dc_usage nx_dc_used(const nx_sess *s);
// Drops the lookup-cache entries at key and below it (key itself, key + "/...").
void cache_drop_below(nx_sess *s, const char *key);

// ---- Spellings of an "auto" session (spell.cpp) ------------------------------------

// Gives the entries of one listed folder the spellings the session hands out: every name
// its decoded text, except where two names of the folder decode alike; then the name
// whose bytes a lookup of the text tries first keeps it and each other one gets
// nx_distinct_spelling. Remembers, for the folder's handle, every name whose spelling is
// not its own bytes, so that the spelling leads back to them.
[[nodiscard]] int nx_spell_entries(nx_sess *s, const nx_fh *dir, nx_entry *v, int n);
// 1 and the bytes (copied into raw, emptied first) when `name` was handed out for a name
// of the folder dir, else 0 (also when the copy ran out of memory).
int nx_spell_find(const nx_sess *s, const nx_fh *dir, const char *name, nbuf *raw);
// Forgets every folder (run with the lookup cache's cache_clear).
void nx_spell_clear(nx_sess *s);
// Forgets the folder with this handle.
void nx_spell_forget(nx_sess *s, const nx_fh *dir);
// "stem~XXXXXXXX.ext": the name with the FNV-1a hash of the bytes as 8 upper-case hex
// digits before its extension (the part from its last ".", unless that is its first
// byte). New heap string, NULL when memory runs out.
char *nx_distinct_spelling(const char *name, const void *raw, size_t rawn);

// ---- Reading (read.cpp) ------------------------------------------------------------

// Bytes stored at the start of buf (0 or more) or a negative code. path and update may
// be NULL; after a stale-handle recovery the new handle is written to *update.
[[nodiscard]] int64_t nx_read(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, void *buf,
                              uint32_t count, const char *path, nx_fh *update);
// After a stale handle: empties the caches and looks path up again into *h (and *update);
// false when it is not found again.
[[nodiscard]] bool nx_refind_stale(nx_sess *s, const char *path, nx_fh *h, nx_fh *update);
// Releases the batch buffers nx_read keeps in the session.
void nx_read_bufs_free(nx_sess *s);
// nx_read without read-ahead: batches of READ calls answered before it returns, all
// within the deadline of the read.
[[nodiscard]] int64_t read_batches(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off,
                                   void *buf, uint32_t count, const char *path, nx_fh *update,
                                   int64_t deadline);
// READ arguments: file fh, offset, count.
void enc_read(xenc *e, const nx_fh *fh, uint64_t off, uint32_t count);
// Checks one READ reply; *data points at its data inside rep. The data length, or a
// negative code; *status is the NFS status word whenever it could be read.
[[nodiscard]] int64_t dec_read_view(nx_sess *s, const nbuf *rep, uint32_t xid, uint32_t want,
                                    const unsigned char **data, int *eof, uint32_t *status);

// Checks a READ reply whose data the transport received into the call's sink: the data
// length, or a negative code; *status as for dec_read_view.
[[nodiscard]] int64_t dec_read_sunk(nx_sess *s, const nx_call *c, uint32_t xid, uint32_t want,
                                    int *eof, uint32_t *status);

// One READ in the session's protocol, as the read-ahead engine sends and decodes it, and
// the ordinary read it falls back on: NFS v3 READ (read.cpp) or a v4 COMPOUND of PUTFH and
// READ (v4read.cpp). The engine's windows, bounds and recovery are the same for both.
struct nx_read_proto {
  // The call's message for a READ of [off, off + count) of the file under a fresh XID
  // (*xid), and its reply bound; args is scratch for the arguments.
  int (*build)(nx_sess *s, const nx_fh *fh, uint64_t off, uint32_t count, nbuf *args, nx_call *call,
               uint32_t *xid);
  // Checks the call's reply: the data length, or a negative code with *status the
  // protocol's status whenever it could be read. *data points at the data inside the
  // reply, or is NULL where the transport received it into the call's sink.
  int64_t (*decode)(nx_sess *s, const nx_call *call, uint32_t xid, uint32_t want,
                    const unsigned char **data, int *eof, uint32_t *status);
  // A status the server lifts by itself: waited out with the back-off and asked again.
  bool (*busy)(uint32_t status);
  // READs of the file can be sent as they are (v4: the server takes the anonymous
  // stateid, or the file is open); otherwise the ordinary read sets up what they need.
  bool (*ready)(nx_sess *s, const nx_fh *fh);
  // The ordinary read of nx_read without read-ahead, within the deadline.
  int64_t (*plain)(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, void *buf,
                   uint32_t count, const char *path, nx_fh *update, int64_t deadline);
};
// The session's table: v4's when it connected with NFS v4.0, else v3's.
const nx_read_proto *nx_read_proto_of(const nx_sess *s);

// ---- Read-ahead (readahead.cpp) ----------------------------------------------------

constexpr int NX_READAHEAD_MIN = 65536;
constexpr int NX_READAHEAD_MAX = 33554432;
// 0 (off) or a window of NX_READAHEAD_MIN to NX_READAHEAD_MAX bytes.
inline bool nx_readahead_valid(int bytes) {
  return bytes == 0 || (bytes >= NX_READAHEAD_MIN && bytes <= NX_READAHEAD_MAX);
}
// Read-ahead is on and the transport can keep calls outstanding.
bool nx_ra_usable(const nx_sess *s);
// nx_read served from the file's read-ahead window where it can be, within the deadline
// of the read.
[[nodiscard]] int64_t nx_ra_read(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off,
                                 void *buf, uint32_t count, const char *path, nx_fh *update,
                                 int64_t deadline);
// Fetches [off, off + len) of the file ahead of its reads, beside its window and within
// the window's memory, without waiting for the replies; nothing where read-ahead is not
// usable. A hint that cannot be kept is dropped: always NX_OK.
int nx_ra_advise(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, uint64_t len);
// One file's read-ahead as the host sees it (kvnfsc_file_stats_json).
struct nx_ra_file_stats {
  bool readahead;     // read-ahead is on and the transport keeps calls outstanding
  uint64_t ahead;     // bytes fetched past the last read
  uint64_t in_flight; // bytes of the file's READs not yet received
  uint64_t window;    // the window's current size
  int64_t hits, misses;
  int64_t wait_ms;  // reads waited for data
  double link_mbps; // throughput estimate, 10^6 bytes per second
  double rtt_ms;    // round-trip estimate
};
nx_ra_file_stats nx_ra_stats(const nx_sess *s, const nx_fh *fh);
// Gives up the window of the file with this handle (its file was closed).
void nx_ra_forget(nx_sess *s, const nx_fh *fh);
// Gives up every window and its memory (mount, unmount, disconnect).
void nx_ra_free(nx_sess *s);
// The host closed its handle of the file: over v4, the file's open (if the session made
// one) is closed on the server.
void nx_file_closed(nx_sess *s, const nx_fh *fh);
// Every file the session holds open over v4 closed on the server (CLOSE), best-effort by
// the deadline: after one CLOSE that is not answered the rest are only forgotten. The
// session holds no open afterwards. Nothing is sent over v3 or without opens.
void nx_close_opens(nx_sess *s, int64_t deadline);
// The deadline of closing a session's opens: min(time-out, 3 s) from now.
int64_t nx_close_deadline(const nx_sess *s);
// *out: newly allocated UTF-8 target, NULL on failure.
[[nodiscard]] int nx_readlink(nx_sess *s, const char *path, char **out);

// ---- Path resolution (resolve.cpp) -------------------------------------------------

// NULL path counts as empty; a may be NULL. Outs are written only on success.
[[nodiscard]] int nx_resolve(nx_sess *s, const char *path, nx_fh *out, nx_attr *a);
// One LOOKUP of raw name bytes (server charset) in dir.
[[nodiscard]] int lookup_raw(nx_sess *s, const nx_fh *dir, const void *name, size_t n, nx_fh *out,
                             nx_attr *a, int *has_attr);

constexpr int NX_MAX_COMPS = 255;
constexpr size_t NX_MAX_COMP_LEN = 255;
// In "auto" sessions the limit is on the spelling of a name of at most 255 server bytes:
// a byte may spell as up to three (cp1252 0x80 is U+20AC), plus a distinct spelling's
// "~XXXXXXXX".
constexpr size_t NX_MAX_AUTO_COMP_LEN = 3 * NX_MAX_COMP_LEN + 9;

struct comps {
  char **c;
  int n;
};

// Validates and splits a relative path on "/" and "\"; nothing is sent.
[[nodiscard]] int split_path(nx_sess *s, const char *path, comps *out);
void comps_free(comps *c);

// ---- Path rules shared by every layer above (resolve.cpp) --------------------------

// Both "/" and "\" separate the components of a path a host names.
constexpr bool nx_is_sep(char c) {
  return c == '/' || c == '\\';
}
// NULL, "" and "/" name the root.
bool nx_names_root(const char *p);
// The last component: what follows the last separator that has something after it
// (p itself without one); trailing separators stay with it.
const char *nx_base_name(const char *p);
// A heap copy of p without its leading and trailing separators; NULL when memory runs out.
char *nx_path_trim(const char *p);
