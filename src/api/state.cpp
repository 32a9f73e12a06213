// Session handles: the default session and the host's, their threads' records and
// workers, the configuration lock, the call scope, and the connection, mount and option
// calls with their twins.
#include <stdlib.h>
#include <string.h>

#include <new>

#include "api/state.h"
#include "kvnfsc.h"

// ---- The configuration lock --------------------------------------------------------

void nx_cfg_lock::lock_shared() {
  std::unique_lock<std::mutex> l(m_);
  cv_.wait(l, [this] { return !writer_ && writers_waiting_ == 0; });
  readers_++;
}

void nx_cfg_lock::unlock_shared() {
  std::lock_guard<std::mutex> l(m_);
  if (--readers_ == 0) cv_.notify_all();
}

void nx_cfg_lock::lock() {
  std::unique_lock<std::mutex> l(m_);
  writers_waiting_++;
  cv_.wait(l, [this] { return !writer_ && readers_ == 0; });
  writers_waiting_--;
  writer_ = true;
}

void nx_cfg_lock::unlock() {
  std::lock_guard<std::mutex> l(m_);
  writer_ = false;
  cv_.notify_all();
}

namespace api {

namespace {

// The sessions alive, by serial: a thread that ends looks here before it touches a
// session it called, which the host may have freed since.
std::mutex g_live_lock;
uint64_t *g_live = nullptr; // few: a linear search
int g_nlive = 0;
uint64_t g_serial = 0;

// Under g_live_lock.
bool live(uint64_t serial) {
  for (int i = 0; i < g_nlive; i++)
    if (g_live[i] == serial) return true;
  return false;
}

void retire(nx_client &c, nx_tstate *t);

// The sessions this thread has called and its record in each; at the thread's end each
// live one forgets the thread.
struct thread_sessions {
  struct ent {
    nx_client *c;
    uint64_t serial;
    nx_tstate *t;
  };
  ent *v = nullptr;
  int n = 0;
  ~thread_sessions() {
    std::lock_guard<std::mutex> g(g_live_lock);
    for (int i = 0; i < n; i++) {
      if (!live(v[i].serial)) continue;
      std::lock_guard<std::mutex> m(v[i].c->mu);
      retire(*v[i].c, v[i].t);
    }
    free(v);
  }
  // Entries of freed sessions go once the list grows.
  void prune() {
    std::lock_guard<std::mutex> g(g_live_lock);
    int k = 0;
    for (int i = 0; i < n; i++)
      if (live(v[i].serial)) v[k++] = v[i];
    n = k;
  }
};
thread_local thread_sessions t_sessions;

void add_counts(nx_client &c, const nx_sess &w) {
  c.gone_rpcs += nx_counted(&w.rpcs);
  c.gone_bytes += nx_counted(&w.bytes_read);
  c.gone_ra_hits += nx_counted(&w.ra_hits);
  c.gone_ra_prefetched += nx_counted(&w.ra_prefetched);
  c.gone_reconnects += nx_counted(&w.faults.reconnects);
}

// Takes the thread's own worker out of its record, for the caller to let go of; under c.mu.
nx_sess *detach_clone(nx_client &c, nx_tstate &t) {
  nx_sess *w = t.clone;
  t.clone = nullptr;
  t.w = &t == c.primary_owner ? &c.s : nullptr;
  free(t.forget);
  t.forget = nullptr;
  t.nforget = 0;
  t.has_forget.store(0, std::memory_order_relaxed);
  return w;
}

// Frees a detached worker, its counters kept in the session's; under c.mu.
void free_clone(nx_client &c, nx_sess *w) {
  if (!w) return;
  add_counts(c, *w);
  nx_sess_free(w);
  delete w;
}

// Drops the thread's own worker without a word to the server; under c.mu.
void drop_clone(nx_client &c, nx_tstate &t) {
  free_clone(c, detach_clone(c, t));
}

// Drops every thread's own worker. Their v4 opens are closed on the server first, by the
// deadline, with no lock held (the closes go over the wire): only a configuration call,
// which no other call runs beside, may do this. `each` runs for every thread under c.mu.
template <typename F> void drop_clones_closing(nx_client &c, int64_t close_by, F each) {
  nx_sess **gone = nullptr;
  int n = 0;
  {
    std::lock_guard<std::mutex> g(c.mu);
    for (nx_tstate *t = c.threads; t; t = t->next) {
      if (t->clone && nx_room(gone, n)) gone[n++] = detach_clone(c, *t);
      drop_clone(c, *t); // without room for the list: freed at once, unclosed
      each(*t);
    }
  }
  for (int i = 0; i < n; i++)
    nx_close_opens(gone[i], close_by);
  std::lock_guard<std::mutex> g(c.mu);
  for (int i = 0; i < n; i++)
    free_clone(c, gone[i]);
  free(gone);
}

void free_views(nx_tstate &t, bool exports = true) {
  clear_list(t.list);
  if (exports) clear_exports(t);
}

// Unlinks and frees the record of a thread that is gone; under c.mu.
void retire(nx_client &c, nx_tstate *t) {
  for (nx_tstate **p = &c.threads; *p; p = &(*p)->next) {
    if (*p != t) continue;
    *p = t->next;
    break;
  }
  if (c.primary_owner == t) c.primary_owner = nullptr;
  drop_clone(c, *t);
  free_views(*t);
  free(t->kept);
  delete t;
}

void init_client(nx_client *c, bool is_default) {
  nx_sess_init(&c->s);
  nx_sess_init(&c->tmpl);
  c->is_default = is_default ? 1 : 0;
  c->mode = MODE_SOCK;
  std::lock_guard<std::mutex> g(g_live_lock);
  c->serial = ++g_serial;
  // Without room the session is not looked up at threads' ends: their records then stay
  // until the session is freed.
  if (nx_room(g_live, g_nlive)) g_live[g_nlive++] = c->serial;
}

// The calling thread's record in c, made on its first call; NULL when out of memory.
nx_tstate *thread_state(nx_client *c) {
  thread_sessions &ts = t_sessions;
  for (int i = 0; i < ts.n; i++)
    if (ts.v[i].c == c && ts.v[i].serial == c->serial) return ts.v[i].t;
  if (ts.n >= 16) ts.prune();
  auto *t = new (std::nothrow) nx_tstate();
  if (!t || !nx_room(ts.v, ts.n)) {
    delete t;
    return nullptr;
  }
  ts.v[ts.n++] = {c, c->serial, t};
  std::lock_guard<std::mutex> g(c->mu);
  t->next = c->threads;
  c->threads = t;
  return t;
}

// The thread's worker: the primary when no thread holds it, else a copy of the session
// as the last configuration call left it, with a transport of its own. NULL when out of
// memory.
nx_sess *worker(nx_client &c, nx_tstate &t) {
  if (t.w) return t.w;
  uint32_t salt;
  {
    std::lock_guard<std::mutex> g(c.mu);
    if (!c.primary_owner) {
      c.primary_owner = &t;
      t.w = &c.s;
      return t.w;
    }
    salt = ++c.clones_made;
  }
  auto *w = new (std::nothrow) nx_sess;
  if (!w) return nullptr;
  nx_sess_init(w);
  if (nx_sess_clone(w, &c.tmpl, salt) != NX_OK || !(w->tx = make_tx(c))) {
    nx_sess_free(w);
    delete w;
    return nullptr;
  }
  w->own_tx = 1;
  w->tx->secure = w->secure;
  std::lock_guard<std::mutex> g(c.mu);
  t.clone = w;
  t.w = w;
  return w;
}

// Gives up the windows of files other threads closed.
void drain_forget(nx_client &c, nx_tstate &t) {
  if (!t.has_forget.load(std::memory_order_acquire)) return;
  nx_fh *v;
  int n;
  {
    std::lock_guard<std::mutex> g(c.mu);
    v = t.forget;
    n = t.nforget;
    t.forget = nullptr;
    t.nforget = 0;
    t.has_forget.store(0, std::memory_order_relaxed);
  }
  for (int i = 0; i < n; i++) {
    nx_ra_forget(t.w, &v[i]);
    nx_file_closed(t.w, &v[i]);
  }
  free(v);
}

} // namespace

nx_client *dflt() {
  // Made once and never freed: host threads may still call while the process exits.
  static nx_client *d = [] {
    auto *c = new nx_client();
    init_client(c, true);
    return c;
  }();
  return d;
}

nx_client *session_new() {
  auto *c = new (std::nothrow) kvnfsc_session();
  if (!c) return nullptr;
  if (!(c->sim = nx_sim_new())) {
    delete c;
    return nullptr;
  }
  init_client(c, false);
  return c;
}

void session_free(nx_client *c) {
  {
    std::lock_guard<std::mutex> g(g_live_lock);
    for (int i = 0; i < g_nlive; i++)
      if (g_live[i] == c->serial) g_live[i--] = g_live[--g_nlive];
  }
  const int64_t close_by = nx_close_deadline(&c->s);
  drop_clones_closing(*c, close_by, [](nx_tstate &) {});
  {
    std::lock_guard<std::mutex> g(c->mu);
    while (c->threads)
      retire(*c, c->threads);
  }
  clear_handles(*c);
  nx_close_opens(&c->s, close_by);
  if (c->s.mounted) nx_umount(&c->s);
  nx_sess_free(&c->tmpl);
  nx_sess_free(&c->s);
  nx_sim_free(c->sim); // after every transport that reached it
  delete static_cast<kvnfsc_session *>(c);
}

void clear_list(nx_listing &l) {
  nx_entries_free(l.items, l.n);
  nx_dc_release(l.lent);
  free(l.vis);
  free(l.path);
  l.lent = nullptr;
  l.vis = nullptr;
  l.items = nullptr;
  l.n = 0;
  l.hidden = 0;
  l.path = nullptr;
}

void clear_exports(nx_tstate &t) {
  nx_exports_free(t.ex, t.nex);
  t.ex = nullptr;
  t.nex = 0;
}

void clear_handles(nx_client &c) {
  std::lock_guard<std::mutex> g(c.mu);
  for (nx_handle &h : c.h) {
    free(h.path);
    h = nx_handle{};
  }
}

bool handle_copy(nx_client &c, int h, nx_handle *out) {
  std::lock_guard<std::mutex> g(c.mu);
  if (h < 1 || h > NX_NHANDLES || !c.h[h - 1].used) return false;
  *out = c.h[h - 1];
  out->path = c.h[h - 1].path ? nx_strdup(c.h[h - 1].path) : nullptr;
  return true;
}

totals session_totals(nx_client &c) {
  std::lock_guard<std::mutex> g(c.mu);
  totals r{c.gone_rpcs, c.gone_bytes, c.gone_ra_hits, c.gone_ra_prefetched, c.gone_reconnects};
  auto add = [&r](const nx_sess &w) {
    r.rpcs += nx_counted(&w.rpcs);
    r.bytes += nx_counted(&w.bytes_read);
    r.ra_hits += nx_counted(&w.ra_hits);
    r.ra_prefetched += nx_counted(&w.ra_prefetched);
    r.reconnects += nx_counted(&w.faults.reconnects);
  };
  add(c.s);
  for (const nx_tstate *t = c.threads; t; t = t->next)
    if (t->clone) add(*t->clone);
  return r;
}

// ---- The call scope ------------------------------------------------------------------

call::call(nx_client *c, const char *fn, bool config) : c_(c), fn_(fn), config_(config) {
  if (!c || !(t_ = thread_state(c))) return;
  if (config) {
    // A configuration call waits for every call in progress: one made from inside a
    // call of this thread would wait for itself.
    if (t_->depth > 0) return;
    c->cfg.lock();
  } else if (t_->depth == 0) {
    c->cfg.lock_shared();
  }
  locked_ = true;
  t_->depth++;
  s_ = config ? &c->s : worker(*c, *t_);
  if (!s_) {
    t_->last_code = NX_ENOMEM;
    snprintf(t_->last_err, sizeof t_->last_err, "out of memory");
    return;
  }
  if (!config) drain_forget(*c, *t_);
  if (!c->is_default) scope_.emplace(c->cancel.load(std::memory_order_acquire));
  base_ = s_->nfails;
  s_->note[0] = 0;
  ok_ = true;
}

call::~call() {
  scope_.reset();
  if (!locked_) return;
  t_->depth--;
  if (config_)
    c_->cfg.unlock();
  else if (t_->depth == 0)
    c_->cfg.unlock_shared();
}

int64_t call::record(int64_t rc) {
  if (!ok_) return rc;
  nx_tstate &t = *t_;
  if (rc < 0) {
    if (s_->nfails != base_) {
      t.last_code = s_->last_code;
      memcpy(t.last_err, s_->last_err, sizeof t.last_err);
      nx_log_failed(fn_, t.last_code, t.last_err);
    }
  } else if (s_->note[0]) {
    memcpy(t.last_err, s_->note, sizeof t.last_err);
  }
  base_ = s_->nfails;
  s_->note[0] = 0;
  return rc;
}

const char *call::done_str(const char *out) {
  if (!ok_) return out;
  if (!*out) {
    (void)record(-1);
    return out;
  }
  base_ = s_->nfails; // a string's success tells of no fall-back
  s_->note[0] = 0;
  return out;
}

void call::done_void() {
  if (!ok_) return;
  if (s_->nfails != base_) {
    t_->last_code = s_->last_code;
    memcpy(t_->last_err, s_->last_err, sizeof t_->last_err);
    nx_log_warning(fn_, t_->last_code, t_->last_err);
  }
  base_ = s_->nfails;
  s_->note[0] = 0;
}

int call::done_clearing(int rc) {
  if (ok_ && rc == NX_OK) {
    t_->last_code = 0;
    t_->last_err[0] = 0;
  }
  return done(rc);
}

const char *call::keep(char *s) {
  free(t_->kept);
  t_->kept = s;
  return s ? s : kEmpty;
}

void call::reset_workers(bool exports, int64_t close_by) {
  drop_clones_closing(*c_, close_by, [exports](nx_tstate &t) { free_views(t, exports); });
  nx_close_opens(&c_->s, close_by);
}

void call::finish_config() {
  nx_sess &tm = c_->tmpl;
  nx_sess_free(&tm);
  nx_sess_init(&tm);
  (void)nx_sess_clone(&tm, &c_->s, 0); // a copy it could not make leaves workers unmounted
  std::lock_guard<std::mutex> g(c_->mu);
  for (nx_tstate *t = c_->threads; t; t = t->next)
    if (t->clone) t->clone->opt = c_->s.opt;
}

} // namespace api

using namespace api;

// ---- Connection, mount, options ------------------------------------------------------

namespace {

void disconnect_in(call &k) {
  nx_client &c = k.c();
  k.reset_workers(true, nx_close_deadline(&c.s));
  {
    // The counters count from the connect.
    std::lock_guard<std::mutex> g(c.mu);
    c.gone_rpcs = c.gone_bytes = c.gone_ra_hits = c.gone_ra_prefetched = c.gone_reconnects = 0;
  }
  clear_handles(c);
  if (c.s.mounted) nx_umount(&c.s);
  k.done_void(); // the thread's record keeps what it had, or the unmount's failure
  nx_sess_reset(&c.s);
  k.finish_config();
}

void disconnect_impl(nx_client *c, const char *fn) {
  call k(c, fn, true);
  if (k) disconnect_in(k);
}

int connect_impl(nx_client *c, const char *fn, const char *host, int uid, int gid, int timeout_ms,
                 int secure_port) {
  call k(c, fn, true);
  if (!k) return NX_EINVAL;
  disconnect_in(k);
  const int rc = k.done_clearing(
      nx_sess_open(&c->s, make_tx(*c), host, uid, gid, timeout_ms, secure_port));
  k.finish_config();
  return rc;
}

int connect_json_impl(nx_client *c, const char *fn, const char *json) {
  call k(c, fn, true);
  if (!k) return NX_EINVAL;
  nx_settings st;
  char err[256];
  const int rc = nx_settings_parse(json, &st, err, sizeof err);
  if (rc) return k.done(k.fail(rc, err));
  nx_settings_opts(&st, &c->s.opt);
  disconnect_in(k);
  int r = k.done_clearing(
      nx_sess_open(&c->s, make_tx(*c), st.host, st.uid, st.gid, st.timeout_ms, st.secure));
  if (r == NX_OK && st.path[0]) r = k.done_clearing(nx_mount(&c->s, st.path));
  k.finish_config();
  return r;
}

int is_connected_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  return k && k.s()->connected ? 1 : 0;
}

int mount_impl(nx_client *c, const char *fn, const char *export_path) {
  call k(c, fn, true);
  if (!k) return NX_EINVAL;
  k.reset_workers(false, nx_close_deadline(&c->s));
  clear_handles(*c);
  const int rc = k.done_clearing(nx_mount(&c->s, export_path));
  k.finish_config();
  return rc;
}

const char *mounted_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  if (!k) return kEmpty;
  const nx_sess &s = *k.s();
  return s.mounted && s.export_path ? s.export_path : kEmpty;
}

// Checks v and stores it as one option of the session: a configuration call.
int set_opt(nx_client *c, const char *fn, int nx_opts::*field, int v, bool valid, int code,
            const char *why, void (*after)(nx_sess *) = nullptr) {
  call k(c, fn, true);
  if (!k) return NX_EINVAL;
  if (!valid) return k.done(k.fail(code, why));
  nx_sess &p = k.c().s;
  p.opt.*field = v;
  if (after) after(&p);
  k.finish_config();
  return k.done(NX_OK);
}

int set_charset_impl(nx_client *c, const char *fn, const char *cs) {
  const int id = nx_charset_id(cs);
  // Kept names were decoded in the charset they were listed with.
  return set_opt(c, fn, &nx_opts::charset, id, id >= 0, NX_ECHARSET, "unknown charset",
                 nx_dc_clear);
}

int set_ports_impl(nx_client *c, const char *fn, int mount_port, int nfs_port) {
  const bool ok = mount_port >= 0 && mount_port <= 65535 && nfs_port >= 0 && nfs_port <= 65535;
  const int rc =
      set_opt(c, fn, &nx_opts::fixed_mount_port, mount_port, ok, NX_EINVAL, "port out of range");
  return rc ? rc : set_opt(c, fn, &nx_opts::fixed_nfs_port, nfs_port, true, NX_OK, "");
}

int set_rsize_impl(nx_client *c, const char *fn, int b) {
  return set_opt(c, fn, &nx_opts::rsize_override, b, b == 0 || (b >= 512 && b <= 1048576),
                 NX_EINVAL, "rsize must be 0 or 512..1048576");
}

int set_pipeline_impl(nx_client *c, const char *fn, int d) {
  return set_opt(c, fn, &nx_opts::pipeline, d, d >= 1 && d <= 32, NX_EINVAL,
                 "pipeline depth must be 1..32");
}

int set_hidden_mode_impl(nx_client *c, const char *fn, int m) {
  return set_opt(c, fn, &nx_opts::hidden_mode, m, m >= 0 && m <= 2, NX_EINVAL,
                 "hidden mode must be 0, 1 or 2");
}

int set_readahead_impl(nx_client *c, const char *fn, int bytes) {
  return set_opt(c, fn, &nx_opts::readahead, bytes, nx_readahead_valid(bytes), NX_EINVAL,
                 "read-ahead must be 0 (off) or 65536..33554432 bytes");
}

int set_dircache_impl(nx_client *c, const char *fn, int entries) {
  return set_opt(c, fn, &nx_opts::dircache, entries, nx_dircache_valid(entries), NX_EINVAL,
                 "the directory cache must be 0 (off) or 1000..10000000 entries", nx_dc_trim);
}

int set_cache_impl(nx_client *c, const char *fn, int on) {
  return set_opt(c, fn, &nx_opts::use_cache, on != 0, true, NX_OK, "");
}

int set_reconnect_impl(nx_client *c, const char *fn, int on) {
  return set_opt(c, fn, &nx_opts::reconnect, on != 0, true, NX_OK, "");
}

const char *last_error_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  return k ? k.t().last_err : kEmpty;
}

int last_code_impl(nx_client *c, const char *fn) {
  call k(c, fn);
  return k ? k.t().last_code : NX_EINVAL;
}

} // namespace

KV_TWIN0(void, disconnect)
KV_TWIN(int, connect, (const char *host, int uid, int gid, int timeout_ms, int secure_port),
        (host, uid, gid, timeout_ms, secure_port))
KV_TWIN(int, connect_json, (const char *json), (json))
KV_TWIN0(int, is_connected)
KV_TWIN(int, mount, (const char *export_path), (export_path))
KV_TWIN0(const char *, mounted)
KV_TWIN(int, set_charset, (const char *cs), (cs))
KV_TWIN(int, set_ports, (int mount_port, int nfs_port), (mount_port, nfs_port))
KV_TWIN(int, set_rsize, (int b), (b))
KV_TWIN(int, set_pipeline, (int d), (d))
KV_TWIN(int, set_hidden_mode, (int m), (m))
KV_TWIN(int, set_readahead, (int bytes), (bytes))
KV_TWIN(int, set_dircache, (int entries), (entries))
KV_TWIN(int, set_cache, (int on), (on))
KV_TWIN(int, set_reconnect, (int on), (on))
KV_TWIN0(const char *, last_error)
KV_TWIN0(int, last_code)

extern "C" {

KVNFSC_API kvnfsc_session *kvnfsc_session_new(void) {
  return static_cast<kvnfsc_session *>(session_new());
}

KVNFSC_API void kvnfsc_session_free(kvnfsc_session *s) {
  if (s) session_free(s);
}

KVNFSC_API void kvnfsc_set_cancel(const volatile int *flag) {
  nx_set_cancel(flag);
}

KVNFSC_API void kvnfsc_session_set_cancel(kvnfsc_session *s, const volatile int *flag) {
  if (s) s->cancel.store(flag, std::memory_order_release);
}

KVNFSC_API int kvnfsc_set_log(void (*cb)(int level, const char *line, void *arg), void *arg,
                              int level) {
  call k(dflt(), "kvnfsc_set_log");
  if (!nx_log_set(cb, arg, level)) {
    if (!k) return NX_EINVAL;
    return k.done(k.fail(NX_EINVAL, "log level must be 0 (errors) to 3 (debug)"));
  }
  return k ? k.done(NX_OK) : NX_OK;
}

KVNFSC_API const char *kvnfsc_strerror(int code) {
  return nx_code_text(code);
}

KVNFSC_API const char *kvnfsc_version(void) {
  return KVNFSC_VERSION_STRING; // kvnfsc_version.h, written from the project version
}

} // extern "C"
