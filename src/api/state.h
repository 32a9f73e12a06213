// The record behind the exported functions: a session handle (the built-in default one
// or one of the host's), with what it keeps for each thread that calls it, the open-file
// table, the configuration lock, and the call scope every exported function runs in.
// Private to src/api: other subsystems use api.h.
#pragma once

#include <stdint.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "api/api.h"
#include "client/client.h"
#include "sim/sim.h"

// One slot of the open-file table; handle = slot index + 1.
struct nx_handle {
  nx_fh fh;      // replaced in place when a read recovers from a stale handle
  uint64_t size; // size at open time; reads stop there
  char *path;    // owned copy of the path opened, to resolve again when stale
  int used;
  uint32_t gen; // which opening of the slot this is (a recovery updates only its own)
};

constexpr int NX_NHANDLES = 64;

// The visible entries of the folder a thread listed last and what the listing reported.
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

// What a session keeps for one thread that calls it: the worker session its calls run on,
// its listing, its export list, the string handed to it last and its last error. Only
// that thread touches it, except a configuration call (which runs while no other call
// does) and the thread's end.
struct nx_tstate {
  nx_sess *w;     // the worker: the session's primary or `clone`; NULL until needed
  nx_sess *clone; // a worker of this thread's own, or NULL
  nx_listing list;
  nx_export *ex; // the export list fetched last
  int nex;
  char *kept; // the string handed out last
  // The host's record (last_code, last_error): what the call that returned last
  // reported, written once as it returns.
  int last_code;
  char last_err[512];
  int depth; // this thread's calls of the session in progress (a callback calling in)
  // Windows of files other threads closed, given up at this thread's next call.
  nx_fh *forget;
  int nforget;
  std::atomic<int> has_forget;
  nx_tstate *next;
};

// Configuration calls against the others: any number of calls share it; a configuration
// call waits until none is in progress and holds new ones off (waiting writers first, so
// a stream of reads cannot starve a mount).
class nx_cfg_lock {
public:
  void lock_shared();
  void unlock_shared();
  void lock();
  void unlock();

private:
  std::mutex m_;
  std::condition_variable cv_;
  int readers_ = 0;
  int writers_waiting_ = 0;
  bool writer_ = false;
};

// A session and everything the exported functions keep for the host with it.
struct nx_client {
  nx_sess s;    // the primary: configuration calls run on it; also one thread's worker
  nx_sess tmpl; // what a new worker copies: the primary as the last configuration left it
  int is_default;
  uint64_t serial; // unique over the process: tells a freed session from a new one
  // The transport selection of this session.
  int mode; // MODE_*
  const kelvane_io *io;
  nx_sim *sim; // a host session's own simulated server (NULL: the process-wide one)
  std::atomic<const volatile int *> cancel; // a host session's own cancel flag
  nx_cfg_lock cfg;
  std::mutex mu; // the threads, the open-file table, workers' retired counters
  nx_tstate *threads;
  nx_tstate *primary_owner; // the thread whose worker is the primary; NULL: none
  uint32_t clones_made;
  nx_handle h[NX_NHANDLES];
  uint32_t hgen;
  // Counters of workers that are gone.
  int64_t gone_rpcs, gone_bytes, gone_ra_hits, gone_ra_prefetched, gone_reconnects;
};

struct kvnfsc_session : nx_client {};

namespace api {

inline constexpr char kEmpty[] = "";

// The built-in default session the functions without a session argument serve.
nx_client *dflt();
// A new host session (options at their defaults, sockets selected), or NULL.
nx_client *session_new();
void session_free(nx_client *c);

// Frees a listing; its pages and plus stay.
void clear_list(nx_listing &l);
// Frees an export list.
void clear_exports(nx_tstate &t);

// One exported call on a session, from construction to the call's return: it holds the
// configuration lock (shared, or whole for a configuration call), finds the calling
// thread's record and worker, installs the session's cancel flag, and writes what the
// call reports into the thread's record once it returns (done...). False (`!k`) when the
// call cannot run: a NULL session, memory for the thread's record, or a configuration
// call made from inside another call of the session on this thread.
class call {
public:
  call(nx_client *c, const char *fn, bool config = false);
  ~call();
  call(const call &) = delete;
  call &operator=(const call &) = delete;
  explicit operator bool() const { return ok_; }

  nx_client &c() const { return *c_; }
  nx_tstate &t() const { return *t_; }
  // The session this call runs on: the thread's worker, or the primary for a
  // configuration call.
  nx_sess *s() const { return s_; }

  // Where the call returns, what it reports goes into the thread's record once: the
  // failure it recorded when it fails, else the fall-back it noted, if any; a call that
  // fails without recording anything (a bad index, say) leaves the record as it was.
  // The failure is also the log's error line, under the exported function's name.
  int64_t record(int64_t rc);
  int done(int rc) { return static_cast<int>(record(rc)); }
  int64_t done64(int64_t rc) { return record(rc); }
  // For calls that hand out a string: "" is their failure.
  const char *done_str(const char *out);
  // For calls without a result: a failure they recorded on the way is the host's, and a
  // warning of the log.
  void done_void();
  // Connect and mount start the record afresh when they succeed.
  int done_clearing(int rc);
  // Frees the string handed to this thread last and hands out s instead ("" for NULL).
  const char *keep(char *s);
  int fail(int code, const char *why) { return nx_fail(s_, code, "%s", why); }

  // For a configuration call: every other thread's worker is dropped (each is made again
  // from the primary at its thread's next call), and every thread's listing too, and with
  // `exports` every thread's export list. The v4 opens of every worker, the primary's
  // too, are closed on the server first, all by `close_by`. finish_config then takes the
  // primary as the new template.
  void reset_workers(bool exports, int64_t close_by);
  void finish_config();

private:
  nx_client *c_;
  const char *fn_;
  nx_tstate *t_ = nullptr;
  nx_sess *s_ = nullptr;
  bool config_;
  bool ok_ = false;
  bool locked_ = false;
  int64_t base_ = 0; // the session's failure count as the call began
  std::optional<nx_cancel_scope> scope_;
};

// The open file of handle h copied out under the table's lock (path as a heap copy the
// caller frees), or false for a handle that is not open.
bool handle_copy(nx_client &c, int h, nx_handle *out);
// Closes every open file.
void clear_handles(nx_client &c);

// The session's calls, resends and bytes over all its workers.
struct totals {
  int64_t rpcs, bytes, ra_hits, ra_prefetched, reconnects;
};
totals session_totals(nx_client &c);

// A new transport for the session's selection.
nx_tx *make_tx(const nx_client &c);

} // namespace api

// The exported pair of a session function: kvnfsc_NAME on the default session and its
// twin kvnfsc_session_NAME(kvnfsc_session *s, ...), both calling NAME_impl(session,
// exported name, arguments...).
#define KV_UNPAREN(...) __VA_ARGS__
#define KV_WITH_SESSION(...) (kvnfsc_session * s, __VA_ARGS__)
#define KV_TWIN(R, name, params, args)                                                      \
  extern "C" KVNFSC_API R kvnfsc_##name params {                                            \
    return name##_impl(api::dflt(), "kvnfsc_" #name, KV_UNPAREN args);                      \
  }                                                                                         \
  extern "C" KVNFSC_API R kvnfsc_session_##name KV_WITH_SESSION params {                   \
    return name##_impl(s, "kvnfsc_session_" #name, KV_UNPAREN args);                        \
  }
#define KV_TWIN0(R, name)                                                                   \
  extern "C" KVNFSC_API R kvnfsc_##name(void) {                                             \
    return name##_impl(api::dflt(), "kvnfsc_" #name);                                       \
  }                                                                                         \
  extern "C" KVNFSC_API R kvnfsc_session_##name(kvnfsc_session *s) {                        \
    return name##_impl(s, "kvnfsc_session_" #name);                                         \
  }
