// The library-wide log sink: the host's callback, its argument and level, formatting
// only when a line's level is delivered.
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "wire/log.h"

std::atomic<int> nx_log_max{-1};

namespace {

constexpr size_t kLineMax = 1024;

// The sink as one record, read and written under g_lock only: a line takes a copy and
// calls it after the lock is released.
struct sink {
  nx_log_fn cb;
  void *arg;
  int level;
};

pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
sink g_sink{nullptr, nullptr, -1};

sink snapshot() {
  pthread_mutex_lock(&g_lock);
  const sink s = g_sink;
  pthread_mutex_unlock(&g_lock);
  return s;
}

void deliver(int level, const char *fmt, va_list ap) {
  const sink s = snapshot();
  if (!s.cb || level > s.level) return;
  char line[kLineMax];
  vsnprintf(line, sizeof line, fmt, ap);
  s.cb(level, line, s.arg);
}

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The quote that ends a quoted text starting at p: one not followed by a letter or digit
// (so an apostrophe inside the text, as in "it's", does not end it).
const char *closing_quote(const char *p) {
  for (const char *q = strchr(p, '\''); q; q = strchr(q + 1, '\''))
    if (!word_char(q[1])) return q;
  return nullptr;
}

} // namespace

bool nx_log_set(nx_log_fn cb, void *arg, int level) {
  if (level < NX_LOG_ERROR || level > NX_LOG_DEBUG) return false;
  pthread_mutex_lock(&g_lock);
  g_sink = sink{cb, arg, cb ? level : -1};
  nx_log_max.store(g_sink.level, std::memory_order_relaxed);
  pthread_mutex_unlock(&g_lock);
  return true;
}

void nx_log(int level, const char *fmt, ...) {
  if (!nx_log_on(level)) return;
  va_list ap;
  va_start(ap, fmt);
  deliver(level, fmt, ap);
  va_end(ap);
}

void nx_log_call(const char *proc, uint32_t xid, size_t sent, size_t got, int64_t us,
                 const char *result) {
  if (!nx_log_on(NX_LOG_DEBUG)) return;
  nx_log(NX_LOG_DEBUG, "call %s xid=%08x sent=%zu got=%zu us=%lld %s", proc ? proc : "?", xid, sent,
         got, static_cast<long long>(us), result ? result : "");
}

int64_t nx_now_us() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

const char *nx_log_mask(const char *msg, char *out, size_t n, bool *masked) {
  *masked = false;
  if (n == 0) return out;
  size_t o = 0;
  const char *p = msg ? msg : "";
  while (*p && o + 1 < n) {
    const bool opens = *p == '\'' && (p == msg || !word_char(p[-1]));
    const char *close = opens ? closing_quote(p + 1) : nullptr;
    if (!close) {
      out[o++] = *p++;
      continue;
    }
    static constexpr char kHidden[] = "'\xE2\x80\xA6'"; // '…'
    if (o + sizeof kHidden > n) break;
    memcpy(out + o, kHidden, sizeof kHidden - 1);
    o += sizeof kHidden - 1;
    p = close + 1;
    *masked = true;
  }
  out[o] = 0;
  return out;
}
