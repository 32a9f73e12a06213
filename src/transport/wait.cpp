// What the waits of the library share: the host's cancel flag (every wait looks at it at
// least every NX_CANCEL_SLICE_MS and ends once it is non-zero), and the calls the HTTP
// bridge has posted, whose terms the library's own I/O tables look up.
#include <pthread.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>

#include "transport/transport.h"

namespace {

// Installed by the host; NULL: no flag. Read by every thread's waits.
std::atomic<const volatile int *> g_cancel{nullptr};
// A session's own flag for the call this thread runs (nx_cancel_scope).
thread_local const volatile int *t_flag = nullptr;
thread_local bool t_scoped = false;
thread_local bool t_global_too = false;
thread_local bool t_hit = false; // nx_cancel_hit

bool set(const volatile int *f) {
  // Another thread of the host sets it: read as an atomic word.
  return f && __atomic_load_n(const_cast<const int *>(f), __ATOMIC_ACQUIRE) != 0;
}

// A flag is installed for this thread's waits.
bool any_flag() {
  const volatile int *g = g_cancel.load(std::memory_order_acquire);
  return t_scoped ? t_flag || (t_global_too && g) : g != nullptr;
}

// A post in flight: few at a time (one per thread in a bridge call), so a short list.
struct posted {
  const nx_call *c;
  int64_t deadline_ms;
  int single_attempt;
  posted *next;
};

pthread_mutex_t g_posted_lock = PTHREAD_MUTEX_INITIALIZER;
posted *g_posted = nullptr;

} // namespace

void nx_posted_add(const nx_call *c, const nx_xfer *x) {
  auto *p = new (std::nothrow) posted{c, x->deadline_ms, x->single_attempt, nullptr};
  if (!p) return; // the table then applies its own rules, as for a host's own post
  pthread_mutex_lock(&g_posted_lock);
  p->next = g_posted;
  g_posted = p;
  pthread_mutex_unlock(&g_posted_lock);
}

void nx_posted_remove(const nx_call *c) {
  pthread_mutex_lock(&g_posted_lock);
  for (posted **at = &g_posted; *at; at = &(*at)->next)
    if ((*at)->c == c) {
      posted *gone = *at;
      *at = gone->next;
      delete gone;
      break;
    }
  pthread_mutex_unlock(&g_posted_lock);
}

bool nx_posted_terms(const unsigned char *msg, size_t n, int64_t *deadline_ms, int *single_attempt) {
  bool found = false;
  pthread_mutex_lock(&g_posted_lock);
  for (const posted *p = g_posted; p; p = p->next)
    if (p->c->req.n == n && n && memcmp(p->c->req.p, msg, n) == 0) {
      *deadline_ms = p->deadline_ms;
      *single_attempt = p->single_attempt;
      found = true;
      break;
    }
  pthread_mutex_unlock(&g_posted_lock);
  return found;
}

void nx_set_cancel(const volatile int *flag) {
  g_cancel.store(flag, std::memory_order_release);
}

nx_cancel_scope::nx_cancel_scope(const volatile int *flag, bool also_global)
    : prev_(t_flag), had_(t_scoped), prev_global_(t_global_too) {
  t_flag = flag;
  t_scoped = true;
  t_global_too = also_global;
}

nx_cancel_scope::~nx_cancel_scope() {
  t_flag = prev_;
  t_scoped = had_;
  t_global_too = prev_global_;
}

bool nx_cancelled() {
  const volatile int *g = g_cancel.load(std::memory_order_acquire);
  const bool on = t_scoped ? set(t_flag) || (t_global_too && set(g)) : set(g);
  if (on) t_hit = true;
  return on;
}

void nx_cancel_hit_clear() {
  t_hit = false;
}

bool nx_cancel_hit() {
  return t_hit;
}

int nx_wait_slice(int ms) {
  return any_flag() && ms > NX_CANCEL_SLICE_MS ? NX_CANCEL_SLICE_MS : ms;
}

bool nx_pause_ms(int ms) {
  while (ms > 0 && !nx_cancelled()) {
    const int step = nx_wait_slice(ms);
    timespec ts{};
    ts.tv_sec = step / 1000;
    ts.tv_nsec = static_cast<long>(step % 1000) * 1000000L;
    nanosleep(&ts, nullptr); // an interrupted step counts as done
    ms -= step;
  }
  return !nx_cancelled();
}
