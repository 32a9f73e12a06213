// Shared pieces of the API tests: the simulated server's tree (from tests/common), a
// fixture that gives each test default options and a fresh connection, and small helpers
// over the exports.
#pragma once

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/dl_fixture.h"
#include "common/trees.h"

namespace apitest {

using kvtrees::kMediaTree;

inline constexpr int kFileidA = 1003; // Movies/a.mkv of kMediaTree

// Contents of a simulated file without text: byte off depends on the offset and file id.
inline unsigned char sim_byte(uint64_t off, uint64_t fileid) {
  return static_cast<unsigned char>((7 * off + off / 256 + 31 * fileid) % 256);
}

inline std::string S(const char *s) {
  return s ? std::string(s) : std::string("<NULL>");
}

// Back to the defaults of a freshly loaded library (sockets, default options).
inline void reset_library() {
  KV_DL(kvnfsc_use_sockets)();
  KV_DL(kvnfsc_set_charset)(nullptr);
  KV_DL(kvnfsc_set_ports)(0, 0);
  KV_DL(kvnfsc_set_rsize)(0);
  KV_DL(kvnfsc_set_pipeline)(8);
  KV_DL(kvnfsc_set_hidden_mode)(1);
  KV_DL(kvnfsc_set_cache)(0);
  KV_DL(kvnfsc_set_dircache)(0);
  KV_DL(kvnfsc_set_reconnect)(1);
  KV_DL(kvnfsc_set_nfs_version)(3);
  KV_DL(kvnfsc_set_cancel)(nullptr);
}

enum class via { direct, bridge };

inline const char *via_name(const ::testing::TestParamInfo<via> &i) {
  return i.param == via::direct ? "direct" : "bridge";
}

// Selects the simulated server, straight or through the HTTP bridge over its I/O table.
inline int select_sim(via v, const char *tree = kMediaTree) {
  int rc = KV_DL(kvnfsc_use_fake)(tree);
  if (rc == 0 && v == via::bridge) rc = KV_DL(kvnfsc_use_io)(KV_DL(kvnfsc_io_fake)());
  return rc;
}

inline int connect_sim() {
  return KV_DL(kvnfsc_connect)("sim", 1000, 1000, 2000, 0);
}

// Connected to the simulated server (not mounted), default options.
class sim_test : public ::testing::TestWithParam<via> {
protected:
  void SetUp() override {
    KV_REQUIRE_DL();
    reset_library();
    ASSERT_EQ(select_sim(GetParam()), 0) << S(KV_DL(kvnfsc_last_error)());
    ASSERT_EQ(connect_sim(), 0) << S(KV_DL(kvnfsc_last_error)());
  }
  void TearDown() override { reset_library(); }
  void mount_media() {
    ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0) << S(KV_DL(kvnfsc_last_error)());
  }
};

// Reads a whole open file in chunks of `chunk` bytes.
inline std::string read_all(int h, int chunk = 65536) {
  const int64_t size = KV_DL(kvnfsc_size)(h);
  std::string out;
  std::string buf(static_cast<size_t>(chunk), '\0');
  for (int64_t off = 0; off < size;) {
    const int n = KV_DL(kvnfsc_read_at)(h, off, buf.data(), chunk);
    if (n <= 0) break;
    out.append(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  return out;
}

// A log line the host received.
struct line {
  int level;
  std::string text;
};

// What the callback received; the thread it ran on is checked against the caller's.
struct capture {
  std::vector<line> lines;
  std::thread::id caller = std::this_thread::get_id();
  int foreign_threads = 0;
  static void cb(int level, const char *text, void *arg) {
    auto *c = static_cast<capture *>(arg);
    if (std::this_thread::get_id() != c->caller) c->foreign_threads++;
    c->lines.push_back({level, text ? text : "<NULL>"});
  }
  int count(int level, const std::string &part = "") const {
    int n = 0;
    for (const line &l : lines)
      n += l.level == level && l.text.find(part) != std::string::npos;
    return n;
  }
  bool any(const std::string &part) const {
    for (const line &l : lines)
      if (l.text.find(part) != std::string::npos) return true;
    return false;
  }
  std::string dump() const {
    std::string s;
    for (const line &l : lines)
      s += std::to_string(l.level) + " " + l.text + "\n";
    return s;
  }
};

} // namespace apitest
