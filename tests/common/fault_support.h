// Small helpers of the fault tests: elapsed milliseconds and one counter of the
// library's kvnfsc_stats_json.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>

#include <yyjson.h>

#include "kvnfsc.h"

namespace kvtest {

using fault_clock = std::chrono::steady_clock;

inline int64_t ms_since(fault_clock::time_point t0) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(fault_clock::now() - t0).count();
}

// A number of kvnfsc_stats_json ("reconnects", "recovery_ms", ...); 0 when missing.
inline int64_t stat_of(const char *key) {
  const char *js = kvnfsc_stats_json();
  yyjson_doc *d = yyjson_read(js, strlen(js), 0);
  int64_t v = yyjson_get_sint(yyjson_obj_get(yyjson_doc_get_root(d), key));
  yyjson_doc_free(d);
  return v;
}

} // namespace kvtest
