// kvnfs against the real NFS server of the test fixture: exports, listings, stat, reads and
// downloads compared with the local files the server exports, and its error statuses.
#include <cstring>
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <unistd.h>

#include "cli/run_cli.h"
#include "common/realserver.h"

namespace {

std::string url(const kvtest::real_server &rs, const std::string &rel) {
  return "nfs://" + rs.host() + rs.export_path() + (rel.empty() ? "" : "/" + rel);
}

TEST(CliReal, ExportsShowBothExports) {
  KV_REQUIRE_REAL_SERVER();
  auto rs = kvtest::load_real_server(kvtest::real_server_env_path());
  auto r = run_cli({"exports", "nfs://" + rs.host() + "/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(rs.export_path()), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(rs.small_export_path()), std::string::npos) << r.out;
}

TEST(CliReal, ListingMatchesTheLocalFolder) {
  KV_REQUIRE_REAL_SERVER();
  auto rs = kvtest::load_real_server(kvtest::real_server_env_path());
  auto r = run_cli({"ls", url(rs, "dir250")});
  ASSERT_EQ(r.status, 0) << r.err;
  std::string want;
  char name[32];
  for (int i = 0; i < 250; i++) {
    snprintf(name, sizeof name, "f%03d.txt\n", i);
    want += name;
  }
  EXPECT_EQ(r.out, want);
  auto b = run_cli({"ls", "--bridge", url(rs, "dir250")});
  EXPECT_EQ(b.out, want) << b.err;
}

TEST(CliReal, CatAndGetAreByteExact) {
  KV_REQUIRE_REAL_SERVER();
  auto rs = kvtest::load_real_server(kvtest::real_server_env_path());
  std::string local = read_file(rs.local("files/f3m.bin"));
  ASSERT_GT(local.size(), 3u << 20);
  auto r = run_cli({"cat", "--offset", "1000000", "--length", "1500000", url(rs, "files/f3m.bin")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out == local.substr(1000000, 1500000));
  char t[] = "/tmp/kvnfs-real-XXXXXX";
  std::string dir = mkdtemp(t);
  // get streams with its default 8 MiB window, with a small one and with none.
  for (std::vector<std::string> ra : {std::vector<std::string>{}, {"--readahead", "65536"},
                                      {"--no-readahead"}}) {
    std::vector<std::string> args = {"get", url(rs, "files/f3m.bin"), dir + "/copy.bin"};
    args.insert(args.begin() + 1, ra.begin(), ra.end());
    r = run_cli(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(dir + "/copy.bin") == local) << ra.size();
  }
  (void)system(("rm -rf " + dir).c_str());
}

TEST(CliReal, StatReadlinkAndOddNames) {
  KV_REQUIRE_REAL_SERVER();
  auto rs = kvtest::load_real_server(kvtest::real_server_env_path());
  auto r = run_cli({"stat", "--json", url(rs, "files/hello.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"size\":13"), std::string::npos) << r.out;
  r = run_cli({"readlink", url(rs, "links/to_file")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "../files/hello.txt\n");
  r = run_cli({"ls", "--all", url(rs, "")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("big100k/"), std::string::npos);
}

TEST(CliReal, ErrorStatuses) {
  KV_REQUIRE_REAL_SERVER();
  auto rs = kvtest::load_real_server(kvtest::real_server_env_path());
  auto r = run_cli({"ls", url(rs, "no/such/folder")});
  EXPECT_EQ(r.status, 3) << r.err;
  r = run_cli({"ls", "nfs://" + rs.host() + "/definitely-not-exported"});
  EXPECT_EQ(r.status, 3) << r.err;
  // A port nothing listens on, with both service ports fixed so no portmapper is asked.
  r = run_cli({"ls", "--timeout", "2000", "nfs://127.0.0.1:9/x?mountport=9"});
  EXPECT_EQ(r.status, 5) << r.err;
}


// A folder of mixed charsets on the real server: in "auto" every name kvnfs lists is read
// back by that name (and the files read are exactly the folder's), and the default
// session's listing ends with the hint that names the fitting charset.
TEST(CliReal, AutoCharsetReadsEveryListedName) {
  KV_REQUIRE_REAL_SERVER();
  auto rs = kvtest::load_real_server(kvtest::real_server_env_path());
  for (const char *folder : {"latin1", "mixed"}) {
    SCOPED_TRACE(folder);
    const std::string local = rs.local(folder);
    DIR *d = opendir(local.c_str());
    if (!d) {
      if (kvtest::under_ci()) ADD_FAILURE() << "the served tree has no " << folder;
      continue; // a server started from an older tree
    }
    std::multiset<std::string> want, got;
    while (dirent *e = readdir(d)) {
      struct stat st {};
      if (stat((local + "/" + e->d_name).c_str(), &st) == 0 && S_ISREG(st.st_mode))
        want.insert(read_file(local + "/" + e->d_name));
    }
    closedir(d);
    for (const char *charset : {"auto", "auto:gbk"}) {
      auto r = run_cli({"ls", "--charset", charset, url(rs, folder)});
      ASSERT_EQ(r.status, 0) << r.err;
      // Plain auto is what fits these folders best, so it hints nothing (the bytes that
      // read in no charset are not plausible anywhere); with GBK the Latin-1 names that
      // are no GBK are counted, and named in the hint.
      if (std::string(charset) == "auto") EXPECT_EQ(r.err, "");
      got.clear();
      for (const std::string &name : text_lines(r.out)) {
        if (!name.empty() && name.back() == '/') continue; // a folder
        auto c = run_cli({"cat", "--charset", charset, url(rs, std::string(folder) + "/" + percent_encode(name))});
        EXPECT_EQ(c.status, 0) << name << ": " << c.err;
        got.insert(c.out);
      }
      EXPECT_EQ(got, want) << charset;
    }
    auto r = run_cli({"ls", url(rs, folder)});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("not plausible in utf-8; --charset auto fits best"), std::string::npos)
        << r.err;
  }
}

// The names in a local folder, sorted, without "." and "..".
std::vector<std::string> local_names(const std::string &dir) {
  std::vector<std::string> names;
  DIR *d = opendir(dir.c_str());
  if (!d) return names;
  while (dirent *e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// get --jobs fetches every file of the files folder at once, each equal to the exported
// file; a missing one among them fails alone.
TEST(CliReal, ParallelGetIsByteExact) {
  KV_REQUIRE_REAL_SERVER();
  auto rs = kvtest::load_real_server(kvtest::real_server_env_path());
  const std::vector<std::string> names = local_names(rs.local("files"));
  ASSERT_GE(names.size(), 10u);
  for (const char *jobs : {"1", "4"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    char t[] = "/tmp/kvnfs-real-XXXXXX";
    std::string dir = mkdtemp(t);
    std::vector<std::string> args = {"get", "--jobs", jobs, "-o", dir};
    for (const auto &n : names)
      args.push_back(url(rs, "files/" + n));
    args.push_back(url(rs, "files/not-there.bin"));
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(url(rs, "files/not-there.bin") + ": opening"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("1 of " + std::to_string(names.size() + 1) + " downloads failed"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(local_names(dir), names);
    for (const auto &n : names)
      EXPECT_TRUE(read_file(dir + "/" + n) == read_file(rs.local("files/" + n))) << n;
    (void)system(("rm -rf " + dir).c_str());
  }
}

// ls -R prints the same with 1 and 8 threads over the whole export (its 100,000-entry
// folder, symbolic links to folders, names in several charsets), and a nested part of it
// as the local folders read. In UTF-8 the folders whose names are other charsets' bytes
// cannot be looked up by their shown names: each is one error line, in the same order for
// any number of threads, and the rest of the tree is still listed.
TEST(CliReal, RecursiveListingIsTheSameForAnyNumberOfThreads) {
  KV_REQUIRE_REAL_SERVER();
  auto rs = kvtest::load_real_server(kvtest::real_server_env_path());
  for (const char *charset : {"auto", "utf-8"}) {
    SCOPED_TRACE(charset);
    auto one = run_cli({"ls", "-R", "--all", "--charset", charset, url(rs, "")});
    auto eight = run_cli({"ls", "-R", "--all", "--jobs", "8", "--charset", charset, url(rs, "")});
    EXPECT_EQ(one.status, std::string(charset) == "auto" ? 0 : 3) << one.err;
    EXPECT_EQ(eight.status, one.status);
    EXPECT_TRUE(one.out == eight.out);
    EXPECT_EQ(one.err, eight.err);
    EXPECT_NE(one.out.find("\n" + rs.export_path() + "/big100k:\ne000000\n"), std::string::npos);
    EXPECT_NE(one.out.find("\n" + rs.export_path() + "/nested/a/b/c/d:\ndeep.txt\n"),
              std::string::npos);
    EXPECT_GT(one.out.size(), 800000u); // the 100,000 names of big100k
    // links/to_dir is listed, not followed.
    EXPECT_EQ(one.out.find(rs.export_path() + "/links/to_dir:"), std::string::npos);
    if (std::string(charset) == "auto") EXPECT_EQ(one.err, "");
  }

  std::string want;
  std::vector<std::string> stack = {"nested"};
  while (!stack.empty()) {
    std::string rel = stack.back();
    stack.pop_back();
    want += (want.empty() ? "" : "\n") + rs.export_path() + "/" + rel + ":\n";
    std::vector<std::string> subs;
    for (const auto &n : local_names(rs.local(rel))) {
      struct stat st {};
      bool folder = lstat(rs.local(rel + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
      want += n + (folder ? "/" : "") + "\n";
      if (folder) subs.push_back(rel + "/" + n);
    }
    stack.insert(stack.end(), subs.rbegin(), subs.rend());
  }
  for (const char *jobs : {"1", "8"}) {
    auto r = run_cli({"ls", "-R", "--jobs", jobs, url(rs, "nested")});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, want) << "--jobs " << jobs;
  }
}

} // namespace
