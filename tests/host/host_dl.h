// The exported functions the adapter tests call through the shared library loaded with
// dlopen (tests/common/dl_fixture.h), and helpers those tests share: taking locators
// apart, resolving them back to export and path, reading a file through the API.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/dl_fixture.h"
#include "kvffa.h"
#include "kvnfsc.h"
#include "kvrch.h"

namespace hosttest {

// The exported functions the tests call.
#define HOSTTEST_FNS(X)                                                                            \
  X(kvnfsc_use_fake)                                                                               \
  X(kvnfsc_use_io)                                                                                 \
  X(kvnfsc_use_sockets)                                                                            \
  X(kvnfsc_io_fake)                                                                                \
  X(kvnfsc_io_socket)                                                                              \
  X(kvnfsc_fake_set_fault)                                                                         \
  X(kvnfsc_fake_calls)                                                                             \
  X(kvnfsc_connect_json)                                                                           \
  X(kvnfsc_mount)                                                                                  \
  X(kvnfsc_disconnect)                                                                             \
  X(kvnfsc_open)                                                                                   \
  X(kvnfsc_size)                                                                                   \
  X(kvnfsc_read_at)                                                                                \
  X(kvnfsc_close)                                                                                  \
  X(kvnfsc_last_error)                                                                             \
  X(kvnfsc_kvffa_backend)                                                                          \
  X(kvrch_get)

struct lib {
  void *h = nullptr;
#define KV_FN(name) decltype(&::name) name = nullptr;
  HOSTTEST_FNS(KV_FN)
#undef KV_FN
  std::string error;

  // Resolves every function from the given instance; false names the first missing.
  bool load(const ::kvdl::instance &inst) {
    if (!inst.ok()) {
      error = inst.error();
      return false;
    }
    h = inst.handle();
#define KV_SYM(name)                                                                               \
  name = reinterpret_cast<decltype(name)>(inst.raw(#name));                                        \
  if (!name) {                                                                                     \
    error = "missing symbol " #name;                                                               \
    return false;                                                                                  \
  }
    HOSTTEST_FNS(KV_SYM)
#undef KV_SYM
    return true;
  }
};

// Loaded once per test process and kept (the library's state is process-wide anyway).
inline lib &L() {
  static lib l;
  static bool tried = false;
  if (!tried) {
    tried = true;
    l.load(::kvdl::lib());
  }
  return l;
}

#define KV_REQUIRE_LIB()                                                                           \
  do {                                                                                             \
    if (!::hosttest::L().h || !::hosttest::L().kvrch_get)                                          \
      GTEST_FAIL() << "cannot load " KVNFSC_SO ": " << ::hosttest::L().error;                      \
  } while (0)

inline kvffa_backend *backend() {
  return static_cast<kvffa_backend *>(L().kvnfsc_kvffa_backend());
}

// A locator taken apart: host as written (brackets removed), the port, the decoded
// path segments and the query text.
struct locator_parts {
  bool ok = false;
  std::string host;
  int port = 0;
  std::vector<std::string> segs;
  std::string query;
};

inline int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1; // the library writes uppercase digits only
}

inline locator_parts parse_locator(const std::string &u) {
  locator_parts r;
  const std::string scheme = "nfs://";
  if (u.compare(0, scheme.size(), scheme) != 0) return r;
  size_t i = scheme.size();
  if (i < u.size() && u[i] == '[') {
    size_t e = u.find(']', i);
    if (e == std::string::npos) return r;
    r.host = u.substr(i + 1, e - i - 1);
    i = e + 1;
  } else {
    size_t e = u.find_first_of(":/?", i);
    if (e == std::string::npos) e = u.size();
    r.host = u.substr(i, e - i);
    i = e;
  }
  if (i < u.size() && u[i] == ':') {
    size_t e = u.find_first_of("/?", i);
    if (e == std::string::npos) e = u.size();
    r.port = std::stoi(u.substr(i + 1, e - i - 1));
    i = e;
  }
  while (i < u.size() && u[i] == '/') {
    size_t e = u.find_first_of("/?", i + 1);
    if (e == std::string::npos) e = u.size();
    std::string raw = u.substr(i + 1, e - i - 1), seg;
    for (size_t k = 0; k < raw.size(); k++) {
      char c = raw[k];
      bool unreserved =
          isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_' || c == '~';
      if (c == '%' && k + 2 < raw.size() && hexval(raw[k + 1]) >= 0 && hexval(raw[k + 2]) >= 0) {
        seg += static_cast<char>(hexval(raw[k + 1]) * 16 + hexval(raw[k + 2]));
        k += 2;
      } else if (unreserved) {
        seg += c;
      } else {
        return r; // a byte that should have been encoded
      }
    }
    r.segs.push_back(seg);
    i = e;
  }
  if (i < u.size()) {
    if (u[i] != '?') return r;
    r.query = u.substr(i + 1);
  }
  r.ok = true;
  return r;
}

inline std::vector<std::string> split_segments(const std::string &p) {
  std::vector<std::string> v;
  std::string cur;
  for (char c : p) {
    if (c == '/') {
      if (!cur.empty()) v.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) v.push_back(cur);
  return v;
}

// Resolves a locator back to (export, relative path): the export among `exports` whose
// segments are a prefix of the locator's; the longest such export wins.
inline bool resolve_locator(const locator_parts &lp, const std::vector<std::string> &exports,
                            std::string *exp, std::string *rel) {
  size_t best = 0;
  bool found = false;
  for (const std::string &e : exports) {
    std::vector<std::string> es = split_segments(e);
    if (es.size() > lp.segs.size()) continue;
    bool prefix = true;
    for (size_t k = 0; k < es.size(); k++)
      prefix = prefix && es[k] == lp.segs[k];
    if (prefix && (!found || es.size() > best)) {
      best = es.size();
      *exp = e;
      found = true;
    }
  }
  if (!found) return false;
  rel->clear();
  for (size_t k = best; k < lp.segs.size(); k++) {
    if (!rel->empty()) *rel += "/";
    *rel += lp.segs[k];
  }
  return true;
}

// Reads a whole file through the exported API (connected and mounted beforehand).
inline bool read_file(const std::string &rel, std::string *out) {
  int h = L().kvnfsc_open(rel.c_str());
  if (h <= 0) return false;
  int64_t size = L().kvnfsc_size(h);
  out->assign(static_cast<size_t>(size < 0 ? 0 : size), '\0');
  int64_t off = 0;
  bool ok = size >= 0;
  while (ok && off < size) {
    int want = static_cast<int>(std::min<int64_t>(size - off, 1 << 20));
    int got = L().kvnfsc_read_at(h, off, &(*out)[static_cast<size_t>(off)], want);
    ok = got > 0;
    off += got > 0 ? got : 0;
  }
  L().kvnfsc_close(h);
  return ok;
}

// Program and procedure numbers for kvnfsc_fake_calls.
constexpr int kProgNfs = 100003;
constexpr int kProcReaddirplus = 17;

} // namespace hosttest
