// The library-wide log: one sink set by the host (kvnfsc_set_log) that every session,
// the plug-in tables and discovery write to. Levels: 0 error, 1 warning, 2 info, 3 debug.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include <atomic>

enum { NX_LOG_ERROR = 0, NX_LOG_WARN = 1, NX_LOG_INFO = 2, NX_LOG_DEBUG = 3 };

using nx_log_fn = void (*)(int level, const char *line, void *arg);

// The highest level delivered; -1 while no sink is set. Read on every call's path, so
// the check before any formatting is one relaxed load.
extern std::atomic<int> nx_log_max;

inline bool nx_log_on(int level) {
  return level <= nx_log_max.load(std::memory_order_relaxed);
}

// Installs the sink (NULL: off) delivering lines up to `level` (0 to 3); false, with the
// previous setting kept, for a level outside that range.
bool nx_log_set(nx_log_fn cb, void *arg, int level);

// Formats one line (cut at 1023 bytes) and hands it to the sink when the level is on.
// The sink runs on the calling thread with no lock of the library held.
void nx_log(int level, const char *fmt, ...) __attribute__((format(printf, 2, 3)));

// The debug line of one RPC: procedure name, XID, bytes sent and received, microseconds
// from sending to the reply (or the failure) and the result.
void nx_log_call(const char *proc, uint32_t xid, size_t sent, size_t got, int64_t us,
                 const char *result);

// The monotonic clock in microseconds (call times of the log).
int64_t nx_now_us();
// The same while debug lines are on, else 0 without reading the clock.
inline int64_t nx_log_clock() {
  return nx_log_on(NX_LOG_DEBUG) ? nx_now_us() : 0;
}

// Copies a recorded message for a line of levels 0 to 2: text the library quotes in a
// message ('...', a name from the host or the server) becomes '…', since names appear
// only at debug level. Returns out; true in *masked when something was replaced.
const char *nx_log_mask(const char *msg, char *out, size_t n, bool *masked);
