// The record behind the exported functions: one client session with the export list,
// the listing, the open-file table and the string handed out last, and the helpers the
// api's source files share. Private to src/api: other subsystems use api.h.
#pragma once

#include <stdint.h>

#include "api/api.h"
#include "client/client.h"

// One slot of the open-file table; handle = slot index + 1.
struct nx_handle {
  nx_fh fh;      // replaced in place when a read recovers from a stale handle
  uint64_t size; // size at open time; reads stop there
  char *path;    // owned copy of the path opened, to resolve again when stale
  int used;
};

constexpr int NX_NHANDLES = 64;

// The visible entries of the folder listed last and what the listing reported.
struct nx_listing {
  nx_entry *items;
  // Or a folder the directory cache lent (items NULL): the visible entries are its
  // entries vis[0..n) (all of them, in order, when vis is NULL).
  nx_dc_dir *lent;
  int *vis;
  int n;
  int hidden; // entries dropped as hidden
  int pages;  // of the last successful listing, kept when a later one fails
  int plus;   // likewise: 1 when it used READDIRPLUS
  char *path; // the folder as the host named it
};

// A client session and everything the exported functions keep for the host with it.
// Plain data: all zero is "never used", and nx_client_init makes it ready.
struct nx_client {
  nx_sess s; // the connection; the host's options live in s.opt
  int ready;
  nx_export *ex; // the export list fetched last
  int nex;
  nx_listing list;
  nx_handle h[NX_NHANDLES];
  char *kept; // the string handed out last
  // The host's record (kvnfsc_last_code, kvnfsc_last_error): what the exported call that
  // returned last reported, written once as it returns.
  int last_code;
  char last_err[512];
  int64_t seen_fails; // the session's failure count when the record was last written
};

namespace api {

inline constexpr char kEmpty[] = "";

// The exported functions serve one host-wide session, as the public interface defines
// (no session argument anywhere): this is it, made ready on first use. Everything else
// in the library works on whichever session it is given.
nx_client &lib();

// Frees the stored listing; its pages and plus stay.
void clear_list(nx_client &c);
// Closes every open file.
void clear_handles(nx_client &c);
// Frees the stored export list.
void clear_exports(nx_client &c);
// The open file of handle h, or NULL for a handle that is not open.
inline nx_handle *open_handle(nx_client &c, int h) {
  if (h < 1 || h > NX_NHANDLES || !c.h[h - 1].used) return nullptr;
  return &c.h[h - 1];
}

// Frees the string handed out last and hands out s instead ("" when s is NULL).
const char *keep(nx_client &c, char *s);

// Where an exported call returns, what it reports goes into the host's record once: the
// failure it recorded when it fails, else the fall-back it noted, if any; a call that
// fails without recording anything (a bad index, say) leaves the record as it was.
// The failure is also the log's error line, under the name of the exported function
// (`fn`, the caller's own name by default). Returns the call's result.
int64_t record(nx_client &c, int64_t rc, const char *fn);
inline int done(int rc, const char *fn = __builtin_FUNCTION()) {
  return static_cast<int>(record(lib(), rc, fn));
}
inline int64_t done64(int64_t rc, const char *fn = __builtin_FUNCTION()) {
  return record(lib(), rc, fn);
}
// For calls that hand out a string: "" is their failure.
const char *done_str(const char *out, const char *fn = __builtin_FUNCTION());
// For calls without a result: a failure they recorded on the way (an unmount the server
// did not answer) is the host's, and a warning of the log.
void done_void(const char *fn = __builtin_FUNCTION());
// Connect and mount start the host's record afresh when they succeed.
int done_clearing(int rc, const char *fn = __builtin_FUNCTION());

} // namespace api
