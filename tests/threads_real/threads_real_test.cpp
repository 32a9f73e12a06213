// Eight threads on one session against the real NFS server: open, read at random
// offsets, close, stat and list, mixed, every byte and listing compared with the exported
// tree on the local disk; over the library's sockets and over the HTTP bridge on the
// socket-backed I/O table (whose posts then come from many threads at once).
#include <dirent.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/dl_fixture.h"
#include "common/realserver.h"

namespace {

const kvtest::real_server &rs() {
  return kvtest::real_server_env();
}

// Building a std::string from a null pointer is undefined, so a null becomes visible text in the
// failure messages.
std::string S(const char *s) {
  return s ? s : "<NULL>";
}

// A file that can't be opened yields an empty string, the same as an empty file.
std::string local_bytes(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Counts every entry, dot files included; a directory that can't be opened gives -2.
int local_count(const std::string &dir) {
  int n = 0;
  DIR *d = opendir(dir.c_str());
  while (d && readdir(d))
    n++;
  if (d) closedir(d);
  return n - 2; // "." and ".."
}

const char *const kFiles[] = {"files/f4097.bin", "files/f65537.bin", "files/f1m_plus.bin",
                              "files/f3m.bin", "files/hello.txt"};
// The test picks from these with a literal 3, so a change in their number must be made there too.
const char *const kFolders[] = {"files", "nested/a", "dir250"};

// The parameter is true for the HTTP bridge, false for the library's own sockets.
class ThreadsReal : public ::testing::TestWithParam<bool> {};

TEST_P(ThreadsReal, EightThreadsOnOneSessionMatchTheLocalTree) {
  KV_REQUIRE_DL();
  KV_REQUIRE_REAL_SERVER();
  kvnfsc_session *s = KV_DL(kvnfsc_session_new)();
  ASSERT_NE(s, nullptr);
  if (GetParam()) ASSERT_EQ(KV_DL(kvnfsc_session_use_io)(s, KV_DL(kvnfsc_io_socket)()), 0);
  // The values go into the JSON unescaped, so neither may hold a quote or a backslash.
  const std::string settings = R"({"HostName":")" + rs().host() + R"(","Path":")" +
                               rs().export_path() + R"(","UseSecuePort":true})";
  ASSERT_EQ(KV_DL(kvnfsc_session_connect_json)(s, settings.c_str()), 0)
      << S(KV_DL(kvnfsc_session_last_error)(s));
  // Filled in kFiles order before any thread starts and only read afterwards, so the threads share
  // it without a lock.
  std::vector<std::string> want;
  for (const char *f : kFiles)
    want.push_back(local_bytes(rs().local(f)));
  // Each thread writes only its own slot, and the main thread reads them after the joins; an empty
  // string means success.
  std::vector<std::string> why(8);
  std::vector<std::thread> th;
  for (int t = 0; t < 8; t++) {
    // t is captured by value because the loop goes on changing it.
    th.emplace_back([&, t] {
      // Fixed seeds, 100 to 107, repeat each thread's choices from run to run, though not how the
      // threads interleave.
      std::mt19937 rng(static_cast<unsigned>(t + 100));
      for (int it = 0; it < 25 && why[t].empty(); it++) {
        const size_t f = rng() % (sizeof kFiles / sizeof *kFiles);
        const std::string &w = want[f];
        if (rng() % 3 == 0) {
          const char *dir = kFolders[rng() % 3];
          const int n = KV_DL(kvnfsc_session_list)(s, dir);
          const int hidden = KV_DL(kvnfsc_session_list_hidden_count)(s);
          // The local count includes entries the listing hides, so those are added back before
          // comparing.
          if (n + hidden != local_count(rs().local(dir)))
            why[t] =
                std::string("listing of ") + dir + ": " + S(KV_DL(kvnfsc_session_last_error)(s));
          continue;
        }
        const int h = KV_DL(kvnfsc_session_open)(s, kFiles[f]);
        if (h <= 0) {
          why[t] = "open: " + S(KV_DL(kvnfsc_session_last_error)(s));
          break;
        }
        // A wrong size skips the reads but still reaches the close.
        if (KV_DL(kvnfsc_session_size)(s, h) != static_cast<int64_t>(w.size())) why[t] = "size";
        for (int r = 0; r < 4 && why[t].empty(); r++) {
          // The offset stays below the size, and an empty file avoids a modulo by zero.
          const size_t off = w.empty() ? 0 : rng() % w.size();
          const int n = 1 + static_cast<int>(rng() % 300000);
          std::string buf(static_cast<size_t>(n), '\0');
          const int got =
              KV_DL(kvnfsc_session_read_at)(s, h, static_cast<int64_t>(off), buf.data(), n);
          // Only the end of the file may shorten a read: 4097 bytes read from 4000 with n = 300000
          // must give exactly 97.
          const size_t expect = std::min(w.size() - off, static_cast<size_t>(n));
          if (got != static_cast<int>(expect) || buf.compare(0, expect, w, off, expect) != 0)
            why[t] = std::string("bytes of ") + kFiles[f] + " at " + std::to_string(off);
        }
        KV_DL(kvnfsc_session_close)(s, h);
      }
    });
  }
  // The threads use s and these locals by reference, so all must finish before the results are
  // read and the session freed.
  for (auto &x : th)
    x.join();
  for (int t = 0; t < 8; t++)
    EXPECT_EQ(why[t], "") << "thread " << t;
  KV_DL(kvnfsc_session_free)(s);
}

INSTANTIATE_TEST_SUITE_P(Via, ThreadsReal, ::testing::Bool(),
                         [](const auto &i) { return i.param ? "bridge" : "sockets"; });

} // namespace
