// A server restart during a read: rpcbind and nfs-ganesha of the test's own, in a network
// namespace of the test's own (fixed ports 111, 2049 and 20048 cannot meet the shared
// server), are stopped while a file is being read and started again a second later. The
// read goes on and the bytes are those of the exported file.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "common/fault_support.h"
#include "common/serve_proc.h"
#include "common/shell.h"
#include "kvnfsc.h"
#include "netns/lab.h"
#include "netns/real_host.h"

namespace {

using clock_type = kvtest::fault_clock;
using kvtest::ms_since;
using kvtest::stat_of;

TEST(ServerRestart, AReadGoesOnAcrossAStopAndStartOfTheServer) {
  KV_REQUIRE_REAL_HOST();
  netns_lab lab;
  ASSERT_TRUE(lab.build(1)) << lab.error;
  const std::string dir = std::string(KV_BINARY_DIR) + "/" + lab.prefix + "-restart";
  struct cleanup {
    std::string dir;
    ~cleanup() { kvshell::run("rm -rf '" + dir + "'"); }
  } gone{dir};
  const std::string tree = dir + "/tree";
  ASSERT_EQ(kvshell::run("mkdir -p '" + tree + "'").status, 0);
  std::string want(24 << 20, '\0');
  std::mt19937 rng(11);
  for (auto &c : want)
    c = static_cast<char>(rng());
  std::ofstream(tree + "/film.bin", std::ios::binary)
      .write(want.data(), static_cast<long>(want.size()));
  std::ofstream(dir + "/ganesha.conf")
      << "NFS_CORE_PARAM { Protocols = 3; NFS_Port = 2049; MNT_Port = 20048;\n"
         "  Enable_NLM = false; Enable_RQUOTA = false; }\n"
         "NFSV4 { Graceless = true; }\n"
         "EXPORT { Export_Id = 1; Path = "
      << tree << "; Pseudo = " << tree
      << ";\n"
         "  Protocols = 3; Access_Type = RO; Squash = No_Root_Squash; SecType = sys;\n"
         "  Transports = TCP, UDP; FSAL { Name = VFS; } }\n"
         "LOG { Default_Log_Level = WARN; }\n";

  serve_proc host, again; // the first instance and the one started after it
  ASSERT_TRUE(start_real_host(host, lab.ns(0), dir, true)) << host.seen;

  in_netns in(lab.ns(0)); // this thread's sockets are the namespace's from here on
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(kvnfsc_use_sockets(), 0);
  ASSERT_EQ(kvnfsc_set_ports(0, 0), 0);
  ASSERT_EQ(kvnfsc_connect("127.0.0.1", 0, 0, 30000, 0), 0) << kvnfsc_last_error();
  ASSERT_EQ(kvnfsc_mount(tree.c_str()), 0) << kvnfsc_last_error();
  const int h = kvnfsc_open("film.bin");
  ASSERT_GT(h, 0) << kvnfsc_last_error();

  std::atomic<bool> restarted{false}, read_done{false};
  std::atomic<int64_t> back_at_ms{0}; // when the server answered again, since t0
  std::thread restarter;
  auto t0 = clock_type::now();
  std::string got;
  std::string buf(262144, '\0');
  int rc = 0;
  for (int64_t off = 0; off < kvnfsc_size(h);) {
    if (off == 4 << 20) {
      // Stopped between two reads, so the next one finds its connection gone; started
      // again a second later while that read waits.
      EXPECT_EQ(host.stop(), 0) << host.seen;
      t0 = clock_type::now();
      // The daemons end with the thread that started them (parent-death signal): that
      // thread stays until the read is over.
      restarter = std::thread([&] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        restarted = start_real_host(again, lab.ns(0), dir, true);
        back_at_ms = ms_since(t0);
        while (!read_done)
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      });
    }
    const int n = kvnfsc_read_at(h, off, buf.data(), static_cast<int>(buf.size()));
    if (n <= 0) {
      rc = n;
      break;
    }
    got.append(buf.data(), static_cast<size_t>(n));
    off += n;
  }
  read_done = true;
  const bool restart_ok = restarted; // read before the daemons can end with their thread
  const std::string listening = kvshell::run("ip netns exec '" + lab.ns(0) + "' ss -ltn 2>&1").out;
  if (restarter.joinable()) restarter.join();
  ASSERT_TRUE(restart_ok) << again.seen;
  ASSERT_EQ(rc, 0) << kvnfsc_last_error() << "\n" << listening << again.seen;
  EXPECT_TRUE(got == want) << "the bytes differ from the exported file";
  EXPECT_GE(stat_of("reconnects"), 1);
  RecordProperty("server registered again after ms", static_cast<int>(back_at_ms.load()));
  RecordProperty("recovery_ms", static_cast<int>(stat_of("recovery_ms")));
  kvnfsc_close(h);
  kvnfsc_disconnect();
}

} // namespace
