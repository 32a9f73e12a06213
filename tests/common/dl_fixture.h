// Loads the built shared library with dlopen and resolves its exported functions with
// dlsym, as a host application does. The test target defines KVNFSC_SO as the path of
// the library ($<TARGET_FILE:kvnfsc>) and links ${CMAKE_DL_LIBS}.
#pragma once

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "kvnfsc.h"

namespace kvdl {

// One loaded instance of the library. Never unloaded (not even when the record goes):
// the library keeps process-wide state that must stay valid until the process ends.
class instance {
public:
  explicit instance(const std::string &path) : path_(path) {
    h_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!h_) {
      const char *e = dlerror();
      error_ = e ? e : "dlopen failed";
    }
  }
  bool ok() const { return h_ != nullptr; }
  const std::string &error() const { return error_; }
  void *handle() const { return h_; }

  // The exported symbol, or NULL when the library does not export it.
  void *raw(const char *name) const { return h_ ? dlsym(h_, name) : nullptr; }

  // A typed exported function; a missing symbol aborts the test program with its name.
  template <class Fn> Fn fn(const char *name) const {
    void *p = raw(name);
    if (!p) {
      std::fprintf(stderr, "kvdl: %s does not export %s\n", path_.c_str(), name);
      std::abort();
    }
    return reinterpret_cast<Fn>(p);
  }

private:
  std::string path_;
  void *h_ = nullptr;
  std::string error_;
};

// The library as built, loaded once per test process.
inline instance &lib() {
  static instance *l = new instance(KVNFSC_SO);
  return *l;
}

// A second, independent instance of the library with state as at load time: a copy of
// the file under a new name, loaded beside the first (the loader keys objects by file).
inline std::unique_ptr<instance> fresh_instance() {
  char tmpl[] = "/tmp/kvdl-XXXXXX";
  const int fd = mkstemp(tmpl);
  if (fd < 0) return nullptr;
  FILE *in = std::fopen(KVNFSC_SO, "rb");
  FILE *out = fdopen(fd, "wb");
  bool ok = in && out;
  char buf[65536];
  size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0)
    ok = std::fwrite(buf, 1, n, out) == n;
  if (in) std::fclose(in);
  if (out) std::fclose(out);
  std::unique_ptr<instance> inst = ok ? std::make_unique<instance>(tmpl) : nullptr;
  unlink(tmpl); // the mapping stays valid after the name is gone
  return inst;
}

} // namespace kvdl

// KV_DL(kvnfsc_connect)(...) calls the exported function of the library loaded with
// dlopen; the type comes from the declaration in kvnfsc.h. The lookup is done once.
#define KV_DL(name)                                                                                \
  ([]() -> decltype(&::name) {                                                                     \
    static const auto kv_fn_ = ::kvdl::lib().fn<decltype(&::name)>(#name);                         \
    return kv_fn_;                                                                                 \
  }())

// Fails the current test when the library cannot be loaded.
#define KV_REQUIRE_DL()                                                                            \
  do {                                                                                             \
    if (!::kvdl::lib().ok())                                                                       \
      GTEST_FAIL() << "cannot load " KVNFSC_SO ": " << ::kvdl::lib().error();                      \
  } while (0)
