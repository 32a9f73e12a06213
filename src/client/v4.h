// The NFS v4.0 side of the client core: the operation table and its encoders, COMPOUND
// requests and their results, fattr4, and the calls behind the session functions when a
// session speaks v4. Private to src/client.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "client/client.h"

// ---- Operation table (procs4.cpp) --------------------------------------------------

// NFS v4 program entries (NULL and COMPOUND) for nx_proc_find.
const nx_proc *nx_proc4_find(uint32_t proc);
extern const nx_proc nx_procs4[2];

// Attribute requests (bitmap4 of two words).
struct v4_bitmap2 {
  uint32_t w[2];
};

struct v4_stateid {
  uint32_t seqid;
  unsigned char other[12];
};

constexpr int NX_V4_MAX_OPS = 16;

// One COMPOUND's arguments as its operations are appended: tag (empty), minor version 0,
// the count (patched in place) and the operations. `refused`: an encoder turned its
// arguments down (an OPEN that would write or create), and the request must not go.
struct v4_args {
  nbuf b;
  uint32_t ops[NX_V4_MAX_OPS] = {};
  int nops = 0;
  bool refused = false;
  v4_args();
  ~v4_args();
  v4_args(const v4_args &) = delete;
  v4_args &operator=(const v4_args &) = delete;
  void reset();
};

void enc4_putrootfh(v4_args *a);
void enc4_putfh(v4_args *a, const nx_fh *fh);
void enc4_lookup(v4_args *a, const void *name, size_t n);
void enc4_lookupp(v4_args *a);
void enc4_getfh(v4_args *a);
void enc4_getattr(v4_args *a, const v4_bitmap2 &want);
void enc4_access(v4_args *a, uint32_t bits);
void enc4_readdir(v4_args *a, uint64_t cookie, const unsigned char verf[8], uint32_t dircount,
                  uint32_t maxcount, const v4_bitmap2 &want);
void enc4_read(v4_args *a, const v4_stateid &sid, uint64_t off, uint32_t count);
void enc4_readlink(v4_args *a);
void enc4_setclientid(v4_args *a, const unsigned char verf[8], const void *id, size_t idn);
void enc4_setclientid_confirm(v4_args *a, uint64_t clientid, const unsigned char confirm[8]);
// OPEN by name in the current folder. Only share access READ, deny NONE and no create
// are encoded; anything else marks the request refused and appends nothing.
void enc4_open(v4_args *a, uint32_t seqid, uint32_t access, uint32_t deny, uint64_t clientid,
               const void *owner, size_t ownern, uint32_t create, const void *name, size_t namen);
void enc4_open_confirm(v4_args *a, const v4_stateid &sid, uint32_t seqid);
void enc4_close(v4_args *a, uint32_t seqid, const v4_stateid &sid);
void enc4_delegreturn(v4_args *a, const v4_stateid &sid);
void enc4_renew(v4_args *a, uint64_t clientid);

void enc4_stateid(xenc *e, const v4_stateid &s);
void dec4_stateid(xdec *d, v4_stateid *s);

// ---- COMPOUND requests and results (v4call.cpp) ------------------------------------

// A COMPOUND reply being read: the header's status and result count, then each
// operation's result in turn (v4_res_next). `op`/`status`: the result read last.
struct v4_res {
  nbuf rep;
  xdec d;
  uint32_t status = 0;
  uint32_t nres = 0;
  uint32_t seen = 0;
  uint32_t op = 0, op_status = 0;
  v4_res();
  ~v4_res();
  v4_res(const v4_res &) = delete;
  v4_res &operator=(const v4_res &) = delete;
};

// Sends the COMPOUND and reads the reply's header, within the deadline. With busy_wait,
// a COMPOUND the server answers NFS4ERR_DELAY or NFS4ERR_GRACE is sent again after the
// JUKEBOX back-off (not for operations with sequence numbers, whose resend differs).
[[nodiscard]] int v4_call(nx_sess *s, v4_args *a, v4_res *r, int64_t deadline, bool busy_wait);
// The next result, which must be of operation `op`: NX_OK with the decoder at its body,
// or the mapped failure recorded as "NAME: NFS4ERR_X" (r->op_status holds the status).
[[nodiscard]] int v4_res_next(nx_sess *s, v4_res *r, uint32_t op);
// Reads the COMPOUND header of a reply already checked up to the results.
[[nodiscard]] int v4_res_head(nx_sess *s, v4_res *r);

int nx_code_from_nfs4stat(uint32_t st);
const char *nfs4stat_name(uint32_t st);
// Records the failure of an operation: "NAME: NFS4ERR_X" with its mapped code.
int v4_fail_op(nx_sess *s, uint32_t op, uint32_t st);

// ---- fattr4 (v4call.cpp) -----------------------------------------------------------

// What a GETATTR or a READDIR entry told of an object.
struct v4_attrs {
  nx_attr a{};
  uint64_t fsid_major = 0, fsid_minor = 0;
  uint64_t change = 0;
  uint32_t rdattr_error = 0;
  nx_fh fh{};
  bool has_fh = false, has_type = false, has_change = false;
  uint64_t maxread = 0, maxwrite = 0, maxfilesize = 0;
  uint32_t lease_s = 0;
  uint32_t fsprops = 0; // FSINFO's properties from link, symlink, homogeneous, cansettime
};
// The attributes of an object as nx_attr wants them, and those of FSINFO's view.
extern const v4_bitmap2 v4_obj_attrs;
extern const v4_bitmap2 v4_entry_attrs; // with RDATTR_ERROR and FILEHANDLE
extern const v4_bitmap2 v4_fs_attrs;    // with the file system's limits
// GETFH's handle, up to the record's size; 0 when malformed or longer.
[[nodiscard]] int dec_fh4(xdec *d, nx_fh *fh);
// Decodes a fattr4 (bitmap and values); false when malformed or carrying an attribute
// it cannot read.
[[nodiscard]] bool dec4_fattr(xdec *d, v4_attrs *out);

// ---- Session calls over v4 (v4conn.cpp, v4list.cpp, v4read.cpp) -------------------

constexpr int NX_V4_PORT = 2049;

[[nodiscard]] int v4_connect(nx_sess *s);
[[nodiscard]] int v4_auto_connect(nx_sess *s);
[[nodiscard]] int v4_exports(nx_sess *s, nx_export **out, int *n);
[[nodiscard]] int v4_mount(nx_sess *s, const char *path);
[[nodiscard]] int v4_fsinfo(nx_sess *s);
[[nodiscard]] int v4_getattr(nx_sess *s, const nx_fh *fh, nx_attr *a);
// The same with every attribute the reply told (the change attribute among them).
[[nodiscard]] int v4_getattr_all(nx_sess *s, const nx_fh *fh, v4_attrs *out);
[[nodiscard]] int v4_lookup(nx_sess *s, const nx_fh *dir, const void *name, size_t n, nx_fh *out,
                            nx_attr *a);
[[nodiscard]] int v4_readlink(nx_sess *s, const nx_fh *fh, char **out);

// One READDIR page of a folder from *cookie (left at the page's last entry): the
// folder's attributes (GETATTR in the same COMPOUND) and each entry handed to
// add(ctx, cookie, name, n, attrs); add returns NX_OK or a recorded code that ends the page.
struct v4_dir_sink {
  void *ctx;
  int (*add)(void *ctx, uint64_t cookie, const unsigned char *name, size_t n, const v4_attrs &at);
};
[[nodiscard]] int v4_readdir_page(nx_sess *s, const nx_fh *dir, uint64_t *cookie,
                                  unsigned char verf[8], v4_dir_sink *sink, int *eof,
                                  v4_attrs *dir_attrs);

// ---- Client and open state (v4state.cpp) ------------------------------------------

// One file this session holds open (OPEN after the server refused the anonymous stateid).
struct v4_open {
  nx_fh fh;
  v4_stateid sid;
  char *path; // from the export root: an open is made again by name after a lost lease
};

// A session's v4 state: the client id, its one open owner and the opens. Every worker
// of a session uses this one record.
struct nx_v4 {
  bool have_client;
  uint64_t clientid;
  unsigned char verf[8];
  char id[128];      // nfs_client_id4
  char owner[64];    // the open owner's name
  uint32_t seqid;    // the open owner's next sequence number
  int owners;        // owners made so far: a new one after a sequence number went wrong
  int clients;       // SETCLIENTIDs made so far
  bool anon_refused; // READs with the anonymous stateid were refused: open files at once
  v4_open *opens;
  int nopens;
};

// The session's record, made on first use; NULL (NX_ENOMEM recorded) when out of memory.
nx_v4 *v4_state(nx_sess *s);
// The open of the file, or NULL.
v4_open *v4_open_of(nx_sess *s, const nx_fh *fh);
// Opens the file for reading by its path (from the export root) within the deadline,
// setting the client up first when it has none: its open, or NULL with the failure
// recorded in *rc. When the path names another file now, the open is of that one (its
// handle in the open).
v4_open *v4_open_file(nx_sess *s, const nx_fh *fh, const char *path, int64_t deadline, int *rc);
// The lease was lost (NFS4ERR_EXPIRED or STALE_CLIENTID): a new client id, and every open
// made again by name; those that cannot be are forgotten. NX_OK or the client's failure.
[[nodiscard]] int v4_recover(nx_sess *s, int64_t deadline);
// Forgets the open of the file without telling the server (its stateid went bad).
void v4_forget_open(nx_sess *s, const nx_fh *fh);

[[nodiscard]] int64_t v4_read(nx_sess *s, const nx_fh *fh, uint64_t size, uint64_t off, void *buf,
                              uint32_t count, const char *path, nx_fh *update, int64_t deadline);
// One READ as a COMPOUND of PUTFH and READ for the read-ahead engine; its stateid the
// anonymous one until the server refused it, then the file's open. Not ready while the
// refusal is known and the file has no open (v4_read opens it).
extern const nx_read_proto nx_read_proto4;
// The open of the file, if any, closed (the host closed its last handle of it).
void v4_file_closed(nx_sess *s, const nx_fh *fh);
// Frees the session's v4 state record (nothing is sent).
void v4_state_free(nx_sess *s);
