// The directory cache against nfs-ganesha: files added to and removed from the exported
// tree between listings are seen at the next listing, and an unchanged folder is listed
// again in one RPC. nfs-ganesha caches attributes and folders itself and does not see
// changes made beneath it, and its folder cache is set for the whole server, so the test
// runs a server of its own with both off, in a network namespace of its own
// (tests/netns/real_host.sh: a private /run and /var/lib/nfs).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <yyjson.h>

#include "common/serve_proc.h"
#include "common/shell.h"
#include "kvnfsc.h"
#include "netns/lab.h"
#include "netns/real_host.h"

namespace {

// The folder's names as listed, and the RPCs the listing sent.
struct listed {
  std::vector<std::string> names;
  int64_t rpcs = 0;
};

listed list(const char *path) {
  listed l;
  const int64_t before = kvnfsc_rpc_count();
  const int n = kvnfsc_list(path);
  l.rpcs = kvnfsc_rpc_count() - before;
  for (int i = 0; i < n; i++) {
    const char *js = kvnfsc_item_json(i);
    yyjson_doc *d = yyjson_read(js, strlen(js), 0);
    const char *name = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "name"));
    l.names.emplace_back(name ? name : "?");
    yyjson_doc_free(d);
  }
  if (n < 0) l.names.push_back(std::string("failed: ") + kvnfsc_last_error());
  return l;
}

using names = std::vector<std::string>;

TEST(DircacheReal, FilesAddedAndRemovedBeneathTheServerAreSeen) {
  KV_REQUIRE_REAL_HOST();
  netns_lab lab;
  ASSERT_TRUE(lab.build(1)) << lab.error;
  const std::string dir = std::string(KV_BINARY_DIR) + "/" + lab.prefix + "-dircache";
  struct cleanup {
    std::string dir;
    ~cleanup() { kvshell::run("rm -rf '" + dir + "'"); }
  } gone{dir};
  const std::string tree = dir + "/tree";
  const std::string films = tree + "/films";
  ASSERT_EQ(kvshell::run("mkdir -p '" + films + "'").status, 0);
  for (const char *f : {"a.mkv", "b.mkv", "c.mkv"})
    std::ofstream(films + "/" + f) << f;
  std::ofstream(dir + "/ganesha.conf")
      << "NFS_CORE_PARAM { Protocols = 3; NFS_Port = 2049; MNT_Port = 20048;\n"
         "  Enable_NLM = false; Enable_RQUOTA = false; }\n"
         "NFSV4 { Graceless = true; }\n"
         "MDCACHE { Dir_Chunk = 0; Use_Getattr_Directory_Invalidation = true; }\n"
         "EXPORT { Export_Id = 1; Path = "
      << tree << "; Pseudo = " << tree
      << ";\n"
         "  Protocols = 3; Access_Type = RO; Squash = No_Root_Squash; SecType = sys;\n"
         "  Attr_Expiration_Time = 0;\n"
         "  Transports = TCP, UDP; FSAL { Name = VFS; } }\n"
         "LOG { Default_Log_Level = WARN; }\n";
  serve_proc host;
  ASSERT_TRUE(start_real_host(host, lab.ns(0), dir, true)) << host.seen;

  in_netns in(lab.ns(0));
  ASSERT_TRUE(in.ok());
  ASSERT_EQ(kvnfsc_use_sockets(), 0);
  ASSERT_EQ(kvnfsc_set_ports(0, 0), 0);
  ASSERT_EQ(kvnfsc_set_dircache(1000), 0);
  ASSERT_EQ(kvnfsc_set_cache(1), 0);
  ASSERT_EQ(kvnfsc_connect("127.0.0.1", 0, 0, 30000, 0), 0) << kvnfsc_last_error();
  ASSERT_EQ(kvnfsc_mount(tree.c_str()), 0) << kvnfsc_last_error();

  // The folder was made before the server started, seconds ago: kept at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  listed l = list("films");
  EXPECT_EQ(l.names, (names{"a.mkv", "b.mkv", "c.mkv"}));
  EXPECT_EQ(l.rpcs, 2); // LOOKUP and READDIRPLUS
  l = list("films");
  EXPECT_EQ(l.names, (names{"a.mkv", "b.mkv", "c.mkv"}));
  EXPECT_EQ(l.rpcs, 1); // the GETATTR

  std::ofstream(films + "/d.mkv") << "d";
  l = list("films");
  EXPECT_EQ(l.names, (names{"a.mkv", "b.mkv", "c.mkv", "d.mkv"}));
  EXPECT_EQ(l.rpcs, 2); // GETATTR, READDIRPLUS
  ASSERT_EQ(unlink((films + "/a.mkv").c_str()), 0);
  l = list("films");
  EXPECT_EQ(l.names, (names{"b.mkv", "c.mkv", "d.mkv"}));
  EXPECT_EQ(l.rpcs, 1); // changed within 2 s of its listing: not kept, listed at once

  // Once the changes are 2 s old the folder is kept again, and a later removal is seen.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  l = list("films");
  EXPECT_EQ(l.rpcs, 1);
  l = list("films");
  EXPECT_EQ(l.names, (names{"b.mkv", "c.mkv", "d.mkv"}));
  EXPECT_EQ(l.rpcs, 1);
  const std::string stats = kvnfsc_stats_json();
  EXPECT_NE(stats.find("\"dircache_entries\":3"), std::string::npos) << stats;
  ASSERT_EQ(unlink((films + "/b.mkv").c_str()), 0);
  l = list("films");
  EXPECT_EQ(l.names, (names{"c.mkv", "d.mkv"}));
  EXPECT_EQ(l.rpcs, 2);
  kvnfsc_disconnect();
}

} // namespace
