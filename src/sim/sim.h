// The simulated server: an in-memory portmapper, MOUNT v3, NFS v3 and read-only NFS v4.0
// server built from a JSON tree document, with fault switches and call counters,
// offered as a transport record and as a host I/O table. Servers are instances (nx_sim);
// the nx_fake_* functions act on one process-wide instance.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "kelvane-io.h"
#include "transport/transport.h"
#include "wire/wire.h"

// Counter slots of NFS v4: 0 NULL procedures, 1 COMPOUND procedures, 3..39 operations
// by number, 2 operations outside that range (answered OP_ILLEGAL).
constexpr int NX_FAKE_V4_SLOTS = 40;
constexpr int NX_FAKE_DEFAULT_LEASE_MS = 90000;

// One file-system object of the tree.
struct fnode {
  unsigned char *name; // raw name bytes (NUL-terminated copy), NULL when nameless
  size_t namen;
  int type; // ftype3: 1 file, 2 directory, 5 symbolic link
  uint64_t size;
  uint32_t mtime;
  uint64_t fileid;
  unsigned char *text; // contents given as text, or NULL
  size_t textn;
  char *target; // symbolic link target, or NULL
  fnode **kids;
  int nkids;
  fnode *parent; // NULL for an export's root
  int deny;
  // Times and folder size set by an edit (times_set): then mtime and ctime are sent as
  // these, and a folder's size as dir_size; otherwise ctime is mtime and a folder 4096.
  int times_set;
  uint32_t mtime_ns;
  uint32_t ctime, ctime_ns;
  uint64_t dir_size;
  // Edits of this node so far (an entry added, removed or renamed in a folder, its
  // attributes set): v4's change attribute moves with each, whatever the times say.
  uint64_t changes;
};

struct fexport {
  char *path;
  char **groups;
  int ng;
  fnode *root;
};

// The record of one server: its tree, switches and counters.
struct fserver {
  int loaded;
  fexport *ex;
  int nex;
  uint64_t next_id;
  fnode **byid;
  size_t nbyid;
  size_t byid_cap; // entries allocated at byid
  int noplus;
  int jukebox;
  int stale;
  int tooweak;
  int drop;
  int garbage;
  int page;
  int verf_change;
  int mount_deny;
  int bad_count;
  int huge_len;
  int mount_port;
  int nfs_port;
  int pmap_dead;
  int nfs_v4_only;
  int64_t calls[3][32];
  uint32_t boot;
  int fh_epoch;        // generation carried in every handle; a handle of another one is stale
  int one_second;      // edits stamp folders with whole seconds (a server's one-second timestamps)
  int v4;              // NFS v4.0 served (and registered with the portmapper)
  int v3_off;          // NFS v3 and MOUNT neither served nor registered
  int v4_anon_refused; // READ with a special stateid gets NFS4ERR_OPENMODE
  int v4_grace;        // the next N state operations get NFS4ERR_GRACE
  int v4_lease_ms;     // the lease announced and enforced; 0 for the default
  int64_t calls4[NX_FAKE_V4_SLOTS];
};

constexpr int NX_FAKE_MOUNT_PORT = 20048;
constexpr int NX_FAKE_NFS_PORT = 2049;
constexpr int NX_FAKE_PMAP_PORT = 111;
constexpr uint64_t NX_FAKE_FIRST_ID = 1001;
constexpr int NX_FAKE_GEN_MAX = 200000;
constexpr size_t NX_FAKE_FH_LEN = 16; // "FAKEFH", two zero bytes, 64-bit file id

// One simulated server instance. Every operation on an instance may be called from
// several threads at once: answering a call, loading, switches, counters and edits are
// serialized by the instance's own lock, held only while one of them runs. Instances
// share no mutable state.
struct nx_sim;

// A new instance, empty and not loaded (it refuses every call until loaded); NULL when
// out of memory.
nx_sim *nx_sim_new();
// Frees the instance and its tree (NULL and the process-wide instance are ignored).
// Nothing may use it any more: no call in progress, no transport of nx_tx_sim left.
void nx_sim_free(nx_sim *s);
// The process-wide instance, on which the nx_fake_* functions, nx_tx_fake and nx_io_fake act.
nx_sim *nx_fake_sim();

// Tree document, switches and counters.
// Replaces the tree, the switches, the counters and the v4 state: 0 accepted, -1 otherwise
// (the instance is then empty and not loaded).
[[nodiscard]] int nx_sim_load(nx_sim *s, const char *tree_json);
int nx_sim_loaded(nx_sim *s);
// Sets a switch by name ("drop", "jukebox", "page", ...; "reset_counts" zeroes the
// counters): 0, or -1 for an unknown name. A count switch (drop, jukebox, stale, garbage,
// v4_grace) goes down by one for each call it acts on, and a call uses up at most one
// count, however many threads call at once.
[[nodiscard]] int nx_sim_fault(nx_sim *s, const char *what, int v);
int64_t nx_sim_count(nx_sim *s, int prog, int proc); // -1 outside the three programs / 0..31
// v4 counter of an operation number, NULL (0) or COMPOUND (1); 10044 and numbers outside
// 3..39 the OP_ILLEGAL slot; -1 below 0.
int64_t nx_sim_count4(nx_sim *s, int op);
// Read-only view of the record, taken without the lock: its tree and switches are stable
// only while no load, edit or switch of the instance runs, and its counters while no call
// is answered (nx_sim_count reads them under the lock).
const fserver *nx_sim_state(const nx_sim *s);

// The same of the process-wide instance.
[[nodiscard]] int nx_fake_load(const char *tree_json); // 0 accepted, -1 otherwise
int nx_fake_loaded();
[[nodiscard]] int nx_fake_fault(const char *what, int v); // 0, or -1 for an unknown name
int64_t nx_fake_count(int prog, int proc);                // -1 outside the three programs / 0..31
int64_t nx_fake_count4(int op); // v4 counter of an operation number, NULL (0) or COMPOUND (1);
                                // 10044 and numbers outside 3..39 the OP_ILLEGAL slot; -1 below 0
const fserver *nx_fake_state(); // read-only view of the record
fserver *nx_fake_rec();         // the record itself, unlocked (counters, count switches)

// Edits of the loaded tree in place, between calls. A path is an export's path and the
// names below it ("/export/dir/name"). The folder an edit changes takes the current time
// as its mtime and ctime (whole seconds under the "one_second" switch); a removed node's
// handles turn stale. Each returns 0, or -1 when the path names nothing (or memory ran out).
// Adds a node given as in the tree document ({"name":...,"size":...}) to the folder dir.
[[nodiscard]] int nx_sim_add(nx_sim *s, const char *dir, const char *node_json);
[[nodiscard]] int nx_sim_remove(nx_sim *s, const char *path);
// Renames the node within its folder.
[[nodiscard]] int nx_sim_rename(nx_sim *s, const char *path, const char *new_name);
// Sets a node's mtime, ctime and (for a folder, as it is sent) size; nothing else changes.
[[nodiscard]] int nx_sim_set_attrs(nx_sim *s, const char *path, uint32_t mtime_s, uint32_t mtime_ns,
                                   uint32_t ctime_s, uint32_t ctime_ns, uint64_t size);
// The same edits of the process-wide instance.
[[nodiscard]] int nx_fake_add(const char *dir, const char *node_json);
[[nodiscard]] int nx_fake_remove(const char *path);
[[nodiscard]] int nx_fake_rename(const char *path, const char *new_name);
[[nodiscard]] int nx_fake_set_attrs(const char *path, uint32_t mtime_s, uint32_t mtime_ns,
                                    uint32_t ctime_s, uint32_t ctime_ns, uint64_t size);

// The node that a handle names, or NULL; and the handle of a node (16 bytes into out).
// A node stays valid until the next load of its instance or an edit that removes it.
const fnode *nx_sim_by_fh(nx_sim *s, const unsigned char *fh, size_t n);
void nx_sim_fh(nx_sim *s, const fnode *node, unsigned char out[NX_FAKE_FH_LEN]);
const fnode *nx_fake_by_fh(const unsigned char *fh, size_t n);
void nx_fake_fh(const fnode *node, unsigned char out[NX_FAKE_FH_LEN]);
// Content byte `off` of a regular file.
unsigned char nx_fake_file_byte(const fnode *node, uint64_t off);

// Answers one RPC call as if it arrived at `port` of the instance. 0: reply in `rep`;
// -1: refused (no server at that port); 1: no reply (the call could not be read).
[[nodiscard]] int nx_sim_handle(nx_sim *s, int port, int udp, const unsigned char *req, size_t n,
                                nbuf *rep);
[[nodiscard]] int nx_fake_handle(int port, int udp, const unsigned char *req, size_t n, nbuf *rep);

// A transport record whose calls go to the instance; NULL when out of memory. An
// instance may have several, used by different threads at once; it must outlive them.
nx_tx *nx_tx_sim(nx_sim *s);
// The same for the process-wide instance.
nx_tx *nx_tx_fake();
// The process-wide instance as a host I/O table (a constant).
const kelvane_io *nx_io_fake();
