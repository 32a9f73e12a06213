// kvnfs against the built-in simulated server: each command's output, downloads equal to
// the served bytes, and the exit status of every kind of failure.
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <yyjson.h>

#include "cli/run_cli.h"

namespace {

// Runs the command-line program as a separate process and checks its output, standard error and
// exit status. Expected file contents come from sim_byte, which gives the byte for a file id and
// an offset, or from a cat of the same file. Tests that download work in a temp_dir that is
// removed with its contents. The interrupted-download fixture starts a slow get, stops it with
// SIGINT and changes the kept bytes or the record beside them, so that later runs show whether
// they were reused. Simulated faults and tree files given as options set up the special servers.
const std::string kMovie = "nfs://demo/media/Movies/Sintel%202010.mp4";

// Text that does not parse and a key that is missing both give 0, so a caller expecting 0 could
// not tell these apart. Freeing a null document is allowed.
unsigned long long json_uint(const std::string &text, const char *key) {
  yyjson_doc *d = yyjson_read(text.data(), text.size(), 0);
  unsigned long long v = d ? yyjson_get_uint(yyjson_obj_get(yyjson_doc_get_root(d), key)) : 0;
  yyjson_doc_free(d);
  return v;
}

// Owns a new folder for one test and deletes it with everything inside. Pass it by reference: the
// destructor of a copy would delete the same folder early.
struct temp_dir {
  std::string path;
  temp_dir() {
    // mkdtemp writes the final name over the X characters, so it needs a writable array and not a
    // string literal.
    char t[] = "/tmp/kvnfs-cli-XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() { (void)system(("rm -rf '" + path + "'").c_str()); }
  // The names come in the order readdir gives them, so tests that expect several sort them first.
  // Names starting with a dot are left out, which also drops "." and "..".
  std::vector<std::string> entries() const {
    std::vector<std::string> v;
    DIR *d = opendir(path.c_str());
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') v.push_back(e->d_name);
    closedir(d);
    return v;
  }
};

TEST(CliSim, SelftestAndHelp) {
  auto r = run_cli({"selftest"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("all 18 checks passed"), std::string::npos) << r.out;
  r = run_cli({"--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: kvnfs COMMAND"), std::string::npos);
  r = run_cli({"ls", "--help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("usage: kvnfs ls URL"), std::string::npos);
}

TEST(CliSim, ExportsListsPathsAndGroups) {
  auto r = run_cli({"exports", "--sim", "nfs://demo/"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Two spaces separate the path from its groups, which are joined by commas. An export without
  // groups is printed as the bare path.
  EXPECT_EQ(r.out, "/media  192.168.1.0/24,*.home\n/share\n");
  r = run_cli({"exports", "--sim", "--json", "nfs://demo/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "[{\"path\":\"/media\",\"groups\":[\"192.168.1.0/24\",\"*.home\"]},"
                   "{\"path\":\"/share\",\"groups\":[]}]\n");
}

TEST(CliSim, LsHidesHiddenFoldersUnlessAll) {
  auto r = run_cli({"ls", "--sim", "nfs://demo/media"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The order is that of the UTF-8 bytes: capitals before latest.mkv, then Greek, Cyrillic and
  // Chinese characters. Folders get a slash, while the symbolic link latest.mkv gets none.
  EXPECT_EQ(r.out, "Library/\nMovies/\nREADME.txt\nSeries/\nlatest.mkv\nΕλληνικά/\nРусский/\n"
                   "中文电影/\n日本語/\n");
  r = run_cli({"ls", "--sim", "--all", "nfs://demo/media"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("$RECYCLE.BIN/\n"), std::string::npos);
  EXPECT_NE(r.out.find(".thumbnails/\n"), std::string::npos);
}

// Several URLs are listed in turn under headings; with --dircache the session goes on
// from one URL to the next on the same server, and a folder listed again unchanged costs
// one GETATTR (its path held by --cache) where it cost its pages.
TEST(CliSim, LsOfSeveralUrlsKeepsTheDirectoryCacheAcrossThem) {
  const char *lib = "nfs://demo/media/Library";
  const char *movies = "nfs://demo/media/Movies";
  // Library comes twice with Movies in between, so the second visit can be cheap only if the cache
  // outlives the listing of another folder.
  auto r = run_cli({"ls", "--sim", "-v", "--cache", "--dircache", "10000", lib, movies, lib});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("nfs://demo/media/Library:\n", 0), 0u);
  EXPECT_NE(r.out.find("\n\nnfs://demo/media/Movies:\nBig Buck Bunny (2008).mkv\n"),
            std::string::npos);
  EXPECT_NE(r.out.find("\n\nnfs://demo/media/Library:\n"), std::string::npos);
  const size_t first = r.err.find("listed /media/Library in ");
  const size_t again = r.err.rfind("listed /media/Library in ");
  // The first and last match would be the same if only one listing had been logged.
  ASSERT_NE(first, again) << r.err;
  // The text from the last match to the end must be exactly this line, so nothing may be logged
  // after it.
  EXPECT_EQ(r.err.substr(again), "listed /media/Library in 1 RPCs\n");
  // The searched text "listed /media/Library in " is 25 characters long, so this points at the
  // number; atoi stops at the space after it.
  EXPECT_GT(atoi(r.err.c_str() + first + 25), 2) << r.err; // its READDIRPLUS pages
  // Without it the folder's pages are fetched again.
  auto plain = run_cli({"ls", "--sim", "-v", "--cache", lib, lib});
  ASSERT_EQ(plain.status, 0) << plain.err;
  const size_t last = plain.err.rfind("listed /media/Library in ");
  ASSERT_NE(last, std::string::npos) << plain.err;
  EXPECT_GT(atoi(plain.err.c_str() + last + 25), 2) << plain.err;
  // 999 lies below the accepted range and is a usage error, reported with the option's name.
  auto bad = run_cli({"ls", "--sim", "--dircache", "999", lib});
  EXPECT_EQ(bad.status, 2);
  EXPECT_NE(bad.err.find("--dircache"), std::string::npos);
}

TEST(CliSim, LsLongAndJson) {
  auto r = run_cli({"ls", "-l", "--sim", "nfs://demo/media/Movies"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("-rw-r--r--      5000000 2010-10-01 00:00 Sintel 2010.mp4\n"), std::string::npos)
      << r.out;
  r = run_cli({"ls", "--json", "--sim", "nfs://demo/media/Library"});
  ASSERT_EQ(r.status, 0) << r.err;
  yyjson_doc *d = yyjson_read(r.out.data(), r.out.size(), 0);
  ASSERT_NE(d, nullptr);
  yyjson_val *items = yyjson_obj_get(yyjson_doc_get_root(d), "items");
  // So many entries cannot come in one reply, which is why the page count below must exceed 1.
  EXPECT_EQ(yyjson_arr_size(items), 5000u);
  EXPECT_GT(yyjson_get_int(yyjson_obj_get(yyjson_doc_get_root(d), "pages")), 1);
  yyjson_doc_free(d);
}

TEST(CliSim, StatAndReadlink) {
  auto r = run_cli({"stat", "--json", "--sim", kMovie});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(json_uint(r.out, "size"), 5000000u);
  EXPECT_NE(r.out.find("\"kind\":\"file\""), std::string::npos);
  // The folder name stands in the URL as plain UTF-8; percent encoding is not required for it.
  r = run_cli({"stat", "--sim", "nfs://demo/media/中文电影"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("kind:     folder"), std::string::npos) << r.out;
  r = run_cli({"readlink", "--sim", "nfs://demo/media/latest.mkv"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The target is printed as stored in the link, relative to the link's folder.
  EXPECT_EQ(r.out, "Movies/Sintel 2010.mp4\n");
}

TEST(CliSim, CatRangesFollowTheServedContent) {
  auto st = run_cli({"stat", "--json", "--sim", kMovie});
  ASSERT_EQ(st.status, 0) << st.err;
  // The simulated content depends on the file id, so the id is read first and used to compute the
  // expected bytes.
  unsigned long long id = json_uint(st.out, "fileid");
  struct range { long long off, len; size_t want; };
  // The second range asks for 5000 bytes at 4999000 and gets the 1000 left before the end at
  // 5000000. The third lies wholly inside the file, ending at 4234567. The last starts exactly at
  // the end and succeeds with no output.
  for (auto c : std::vector<range>{{0, 1000, 1000}, {4999000, 5000, 1000}, {1234567, 3000000, 3000000},
                                   {5000000, 10, 0}}) {
    auto r = run_cli({"cat", "--sim", "--offset", std::to_string(c.off), "--length",
                      std::to_string(c.len), kMovie});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.out.size(), c.want) << "offset " << c.off;
    for (size_t i = 0; i < r.out.size(); i++)
      ASSERT_EQ(static_cast<unsigned char>(r.out[i]), sim_byte(id, c.off + i)) << "offset " << c.off + i;
  }
  auto t = run_cli({"cat", "--sim", "nfs://demo/media/README.txt"});
  ASSERT_EQ(t.status, 0);
  EXPECT_EQ(t.out.rfind("Welcome to the kvnfs demo tree.\n", 0), 0u);
}

TEST(CliSim, GetWritesTheWholeFileAndNoProgressOnAPipe) {
  temp_dir dir;
  auto whole = run_cli({"cat", "--sim", kMovie});
  ASSERT_EQ(whole.status, 0);
  // The second argument is the folder the command runs in. Without a destination the file gets the
  // last part of the URL, decoded: %20 becomes a space.
  auto r = run_cli({"get", "--sim", kMovie}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  // Standard error is captured and is not a terminal, so a progress display would show up here as
  // text.
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_file(dir.path + "/Sintel 2010.mp4"), whole.out);
  // A longer pipeline over the bridge may complete its reads in another way, but the file has to
  // come out the same.
  r = run_cli({"get", "--sim", "--bridge", "--pipeline", "32", kMovie, dir.path + "/copy.mp4"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir.path + "/copy.mp4"), whole.out);
  EXPECT_EQ(dir.entries().size(), 2u); // no temporary files left behind
}

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

// Replaces an existing file, which the tests use to rewrite the record of a partial download. The
// assertion leaves only this function, so a caller carries on after a failure.
void write_text(const std::string &path, const std::string &text) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_TRUE(f);
  fwrite(text.data(), 1, text.size(), f);
  fclose(f);
}

TEST(CliSim, FailedGetKeepsThePartialFileAndContinueCompletesIt) {
  temp_dir dir;
  auto whole = run_cli({"cat", "--sim", kMovie});
  ASSERT_EQ(whole.status, 0);
  // The single bad reply ends the download with the protocol status, 6, and what had arrived stays
  // beside a record of the remote file.
  auto r = run_cli({"get", "--sim", "--fault", "bad_count=1", kMovie}, dir.path);
  EXPECT_EQ(r.status, 6) << r.err;
  EXPECT_NE(r.err.find("kept in Sintel 2010.mp4.part"), std::string::npos) << r.err;
  EXPECT_EQ(sorted(dir.entries()),
            (std::vector<std::string>{"Sintel 2010.mp4.part", "Sintel 2010.mp4.part.info"}));
  // The fault is not repeated, so this run can finish. It then renames the result and leaves
  // neither the .part file nor its record.
  r = run_cli({"get", "--sim", "--continue", kMovie}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(read_file(dir.path + "/Sintel 2010.mp4") == whole.out);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"Sintel 2010.mp4"});
}

// An interrupted download of a large file: what is kept is a prefix of the file, and
// --continue appends to it only while the record beside it matches the remote file.
class CliInterruptedGet : public ::testing::Test {
protected:
  // The download is long enough to be interrupted and is stored under the short name movie.mkv,
  // which gives the .part file its name.
  static constexpr const char *kBig = "nfs://demo/media/Movies/Big%20Buck%20Bunny%20(2008).mkv";
  temp_dir dir;
  std::string part() const { return dir.path + "/movie.mkv.part"; }

  // Forks, runs the download in the child and sends it SIGINT once enough has been written. On
  // return the child has been waited for, so the .part file no longer changes and the test may
  // read or edit it.
  void interrupt_download() {
    pid_t pid = fork();
    if (pid == 0) {
      // The child's output is thrown away so that it does not mix with the test's own.
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 1);
      dup2(devnull, 2);
      // _exit ends the child without running the exit handlers or flushing the buffers copied from
      // the test process. Status 127 then fails the check for 130.
      if (chdir(dir.path.c_str()) != 0) _exit(127);
      // Small one-at-a-time READs make the 256 MiB download take seconds.
      exec_cli({"get", "--sim", "--rsize", "4096", "--pipeline", "1", kBig, "movie.mkv"});
    }
    // Wait until some bytes have arrived (up to 10 s: a sanitizer build on a loaded
    // machine starts slowly), then interrupt.
    struct stat st {};
    // stat fails until the .part file exists, and from then on its size is checked every 10 ms
    // until it reaches 65536 bytes. The signal is sent even when the time runs out.
    for (int i = 0; i < 1000 && (stat(part().c_str(), &st) != 0 || st.st_size < 65536); i++)
      usleep(10000);
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
    // A process killed by the signal would not count as exited. The program has to catch SIGINT
    // and end by itself with 130, that is 128 + 2.
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 130);
  }

  // Checks that the kept bytes are the file's first bytes; returns how many there are.
  size_t kept_prefix() {
    // The expected bytes come from a cat limited to the same length, so it does not matter where
    // the interruption fell.
    std::string kept = read_file(part());
    EXPECT_GE(kept.size(), 65536u);
    auto head = run_cli({"cat", "--sim", "--length", std::to_string(kept.size()), kBig});
    EXPECT_TRUE(head.out == kept) << "the .part file is not a prefix of the remote file";
    return kept.size();
  }

  // Flips the first byte of the .part file: a resumed download keeps it flipped.
  void mark_first_byte() {
    // Opened without truncation, so the size stays the same and the record beside the file still
    // fits it.
    int fd = open(part().c_str(), O_RDWR);
    unsigned char c = 0;
    ASSERT_EQ(pread(fd, &c, 1, 0), 1);
    // Flipping all bits gives a different value for any byte, so the mark cannot coincide with the
    // real content.
    c ^= 0xff;
    ASSERT_EQ(pwrite(fd, &c, 1, 0), 1);
    close(fd);
  }
};

TEST_F(CliInterruptedGet, KeepsAPrefixThatContinueExtends) {
  interrupt_download();
  EXPECT_EQ(sorted(dir.entries()), (std::vector<std::string>{"movie.mkv.part", "movie.mkv.part.info"}));
  kept_prefix();
  mark_first_byte();
  // The same destination name as in the interrupted run is needed, since the .part file is found
  // by it.
  auto r = run_cli({"get", "--sim", "--continue", kBig, "movie.mkv"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"movie.mkv"});
  auto whole = run_cli({"cat", "--sim", kBig});
  std::string got = read_file(dir.path + "/movie.mkv");
  ASSERT_EQ(got.size(), whole.out.size());
  // The flipped byte surviving proves that the kept part was used and not fetched again. The XOR
  // works on int, so the result is cast back to one byte before comparing.
  EXPECT_EQ(static_cast<unsigned char>(got[0]), static_cast<unsigned char>(whole.out[0] ^ 0xff))
      << "--continue fetched the kept bytes again";
  // Everything after the marked first byte must equal the remote file, including the place where
  // the new data joins the old.
  EXPECT_TRUE(got.compare(1, std::string::npos, whole.out, 1, std::string::npos) == 0);
}

TEST_F(CliInterruptedGet, ContinueStartsOverWhenTheRecordDoesNotMatch) {
  interrupt_download();
  kept_prefix();
  mark_first_byte();
  // Same size, another modification time: the remote file changed since.
  std::string info = read_file(part() + ".info");
  size_t at = info.find("mtime_ms ");
  ASSERT_NE(at, std::string::npos) << info;
  // The lines before the time, the size among them, are kept, so the modification time is the only
  // thing that differs.
  write_text(part() + ".info", info.substr(0, at) + "mtime_ms 1\n");
  auto r = run_cli({"get", "--sim", "--continue", "--rsize", "1048576", kBig, "movie.mkv"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  auto whole = run_cli({"cat", "--sim", kBig});
  // The flipped byte must be gone, which shows that the old part was thrown away and not extended.
  EXPECT_TRUE(read_file(dir.path + "/movie.mkv") == whole.out);
}

TEST_F(CliInterruptedGet, GetWithoutContinueStartsOver) {
  interrupt_download();
  mark_first_byte();
  // The partial file and its record still match the remote file here, yet without --continue they
  // are not used.
  auto r = run_cli({"get", "--sim", "--rsize", "1048576", kBig, "movie.mkv"}, dir.path);
  ASSERT_EQ(r.status, 0) << r.err;
  auto whole = run_cli({"cat", "--sim", kBig});
  EXPECT_TRUE(read_file(dir.path + "/movie.mkv") == whole.out);
  EXPECT_EQ(dir.entries(), std::vector<std::string>{"movie.mkv"});
}

TEST(CliSim, DownloadGetsTheUsualFileMode) {
  temp_dir dir;
  // The mask is inherited by the child process. It belongs to the whole test process, so it is put
  // back before an assertion can leave the test. A file created with 0666 under 022 ends up as
  // 0644.
  mode_t old = umask(022);
  auto r = run_cli({"get", "--sim", "nfs://demo/media/README.txt"}, dir.path);
  umask(old);
  ASSERT_EQ(r.status, 0) << r.err;
  struct stat st {};
  ASSERT_EQ(stat((dir.path + "/README.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST(CliSim, SurvivesBusyAndStaleServer) {
  // The run without a fault sets the expected bytes. With a fault the command must retry or
  // recover by itself and still print exactly these.
  auto want = run_cli({"cat", "--sim", "--length", "200000", kMovie});
  ASSERT_EQ(want.status, 0);
  for (const char *fault : {"jukebox=2", "stale=1"}) {
    auto r = run_cli({"cat", "--sim", "--fault", fault, "--length", "200000", kMovie});
    EXPECT_EQ(r.status, 0) << fault << ": " << r.err;
    EXPECT_EQ(r.out, want.out) << fault;
  }
}

TEST(CliSim, BridgeListsTheSameAsDirect) {
  auto a = run_cli({"ls", "-l", "--sim", "nfs://demo/media/Series/Season%201"});
  auto b = run_cli({"ls", "-l", "--sim", "--bridge", "nfs://demo/media/Series/Season%201"});
  ASSERT_EQ(a.status, 0) << a.err;
  EXPECT_EQ(a.out, b.out);
  // Two empty outputs would be equal as well, so one known name is looked for.
  EXPECT_NE(a.out.find("S01E03.mkv"), std::string::npos);
}

TEST(CliSim, FsinfoShowsLimits) {
  auto r = run_cli({"fsinfo", "--sim", "nfs://demo/media"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("rtmax"), std::string::npos);
  r = run_cli({"fsinfo", "--json", "--sim", "nfs://demo/media"});
  EXPECT_EQ(r.out.rfind("{\"rtmax\":", 0), 0u) << r.out;
}

TEST(CliSim, BenchReportsRateAndRpcs) {
  auto r = run_cli({"bench", "--sim", kMovie});
  ASSERT_EQ(r.status, 0) << r.err;
  // The number is the full size of the movie, so the benchmark has read the file to its end.
  EXPECT_NE(r.out.find("read 5000000 bytes"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("RPCs"), std::string::npos);
}

TEST(CliSim, ErrorsHaveOneLineAndAStatusPerKind) {
  // One failing command line, its exit status and a part of its message. In the rows below 2
  // stands for wrong usage, 3 for a path or file that cannot be used, 4 for refused access, 5 for
  // the network and 6 for the protocol.
  struct row { std::vector<std::string> args; int status; const char *text; };
  // The two --readahead values lie one below and one above the accepted range 65536..33554432.
  // Names under .invalid are reserved and never resolve, so that row needs no real server.
  const std::vector<row> rows = {
      {{}, 2, "missing command"},
      {{"frobnicate"}, 2, "unknown command"},
      {{"ls", "--sim"}, 2, "needs a URL"},
      {{"ls", "--sim", "http://demo/media"}, 2, "nfs://"},
      {{"ls", "--sim", "nfs://[::1/x"}, 2, "bad URL"},
      {{"ls", "--sim", "--pipeline", "40", "nfs://demo/media"}, 2, "--pipeline"},
      {{"get", "--sim", "--readahead", "65535", kMovie}, 2, "--readahead needs 65536..33554432"},
      {{"cat", "--sim", "--readahead", "33554433", kMovie}, 2, "--readahead needs 65536..33554432"},
      {{"ls", "--sim", "--fault", "nonsense=1", "nfs://demo/media"}, 2, "fault"},
      {{"ls", "--sim", "nfs://demo/nope"}, 3, "no export"},
      {{"ls", "--sim", "nfs://demo/media/NoSuchFolder"}, 3, "not found"},
      {{"cat", "--sim", "nfs://demo/media/Movies"}, 3, "is a directory"},
      {{"ls", "--sim", "nfs://demo/media/a/../b"}, 3, "unsafe"},
      {{"ls", "--sim", "--fault", "mount_deny=1", "nfs://demo/media"}, 4, "access denied"},
      {{"ls", "--sim", "--fault", "tooweak=1", "nfs://demo/media"}, 4, "reserved port"},
      {{"ls", "--sim", "--fault", "pmap_dead=1", "nfs://demo/media"}, 5, "network"},
      {{"ls", "--sim", "--fault", "garbage=20", "nfs://demo/media"}, 6, "protocol"},
      {{"ls", "--sim", "--fault", "nfs_v4_only=1", "nfs://demo/media"}, 6, "v4-only"},
      {{"ls", "--timeout", "2000", "nfs://no-such-host.invalid/x"}, 5, "cannot resolve host"},
      {{"ls", "--sim=/nonexistent/tree.json", "nfs://demo/x"}, 3, "cannot read tree file"},
  };
  for (const auto &c : rows) {
    auto r = run_cli(c.args);
    std::string shown;
    for (const auto &a : c.args) shown += a + " ";
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << shown << "\n" << r.err;
    // A failure must leave standard output empty, so a script reading it does not take an error
    // for data.
    EXPECT_EQ(r.out, "") << shown;
    EXPECT_EQ(r.err.rfind("kvnfs: ", 0), 0u) << shown << "\n" << r.err;
  }
}

TEST(CliSim, TreeFileReplacesTheDemoTree) {
  temp_dir dir;
  std::string tree = dir.path + "/tree.json";
  FILE *f = fopen(tree.c_str(), "w");
  fputs("{\"exports\":[{\"path\":\"/x\",\"root\":[{\"name\":\"only.txt\",\"text\":\"hi\"}]}]}", f);
  fclose(f);
  // The tree file follows --sim as a separate argument here; the form --sim=FILE is accepted as
  // well.
  auto r = run_cli({"ls", "--sim", tree, "nfs://sim/x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "only.txt\n");
}

// Dates past the 32-bit time_t range (2038-01-19 03:14:07) print as themselves, in the
// long listing and in stat: a 32-bit build without 64-bit time_t shows 1901 and 1963.
TEST(CliSim, DatesAfter2038PrintAsThemselves) {
  temp_dir dir;
  std::string tree = dir.path + "/tree.json";
  // The times are in seconds. 2147483648 is 2 to the power of 31, one past the signed 32-bit
  // maximum, and falls on 03:14:08, printed as 03:14. 4102444800 is the start of the year 2100.
  write_text(tree, "{\"exports\":[{\"path\":\"/x\",\"root\":["
                   "{\"name\":\"a.mkv\",\"size\":1,\"mtime\":2147483648},"
                   "{\"name\":\"b.mkv\",\"size\":1,\"mtime\":4102444800}]}]}");
  auto r = run_cli({"ls", "-l", "--sim", tree, "nfs://sim/x"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(" 2038-01-19 03:14 a.mkv\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" 2100-01-01 00:00 b.mkv\n"), std::string::npos) << r.out;
  r = run_cli({"stat", "--sim", tree, "nfs://sim/x/b.mkv"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("modified: 2100-01-01 00:00 UTC\n"), std::string::npos) << r.out;
}

// `get --continue` writes past 2 GiB and 4 GiB, where a 32-bit build without large-file
// support stops with "File too large": each download resumes a sparse partial file that
// ends 100000 bytes before the mark, so only 200000 bytes travel and hit the disk.
TEST(CliSim, ContinuedGetWritesPastTwoAndFourGiB) {
  temp_dir dir;
  std::string tree = dir.path + "/tree.json";
  const int64_t marks[] = {1LL << 31, 1LL << 32};
  write_text(tree, "{\"exports\":[{\"path\":\"/x\",\"root\":[{\"name\":\"f0.mkv\",\"size\":" +
                       std::to_string(marks[0] + 100000) + "},{\"name\":\"f1.mkv\",\"size\":" +
                       std::to_string(marks[1] + 100000) + "}]}]}");
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE("past " + std::to_string(marks[i]));
    const std::string name = "f" + std::to_string(i) + ".mkv", url = "nfs://sim/x/" + name;
    const std::string dest = dir.path + "/" + name;
    auto st = run_cli({"stat", "--json", "--sim", tree, url});
    ASSERT_EQ(st.status, 0) << st.err;
    // For the first mark, 2147483648, the partial file ends at 2147383648 and the full size is
    // 2147583648, so the 200000 bytes still to come cross the mark in their middle.
    const int64_t size = marks[i] + 100000, start = marks[i] - 100000;
    ASSERT_EQ(json_uint(st.out, "size"), static_cast<unsigned long long>(size));
    int fd = open((dest + ".part").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    // Extending an empty file this way leaves a hole that reads as zeros and takes up almost no
    // disk space.
    ASSERT_EQ(ftruncate(fd, static_cast<off_t>(start)), 0);
    close(fd);
    // The record has to carry the size and time the server reports, because --continue starts over
    // when they differ and would then fetch gigabytes.
    write_text(dest + ".part.info", "kvnfs-part\nsize " + std::to_string(size) + "\nmtime_ms " +
                                        std::to_string(json_uint(st.out, "mtime_ms")) + "\n");
    auto r = run_cli({"get", "--sim", tree, "--continue", url, dest});
    ASSERT_EQ(r.status, 0) << r.err;
    fd = open(dest.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    struct stat sb {};
    ASSERT_EQ(fstat(fd, &sb), 0);
    EXPECT_EQ(static_cast<int64_t>(sb.st_size), size);
    // Only the part after start is checked, as the bytes before it are the zeros of the hole and
    // not the served content.
    std::vector<unsigned char> tail(static_cast<size_t>(size - start));
    ASSERT_EQ(pread(fd, tail.data(), tail.size(), static_cast<off_t>(start)), static_cast<ssize_t>(tail.size()));
    close(fd);
    const unsigned long long id = json_uint(st.out, "fileid");
    for (size_t k = 0; k < tail.size(); k++)
      ASSERT_EQ(tail[k], sim_byte(id, static_cast<unsigned long long>(start) + k)) << "offset " << start + static_cast<int64_t>(k);
    // The finished file is removed before the next and larger one is made.
    unlink(dest.c_str());
  }
}

} // namespace

namespace {

// --log LEVEL, with any command, prints the library's lines on standard error, up to the
// level given; the output itself is the same.
TEST(CliSim, LogPrintsTheLibrarysLinesOnStandardError) {
  // The run without the option gives the output that each level must reproduce, and shows that
  // nothing is logged by default.
  const auto plain = run_cli({"ls", "--sim", "nfs://demo/media/Movies"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(plain.err, "");
  struct row {
    const char *level;
    bool info, debug;
  };
  for (const row &r : {row{"0", false, false}, row{"2", true, false}, row{"3", true, true}}) {
    SCOPED_TRACE(r.level);
    const auto res = run_cli({"ls", "--sim", "--log", r.level, "nfs://demo/media/Movies"});
    EXPECT_EQ(res.status, 0) << res.err;
    EXPECT_EQ(res.out, plain.out);
    // Presence is compared with the flag, so a line that appears at too low a level fails just
    // like a missing one.
    EXPECT_EQ(res.err.find("kvnfsc info: connected to demo: MOUNT port") != std::string::npos,
              r.info)
        << res.err;
    EXPECT_EQ(res.err.find("kvnfsc debug: call NFSPROC3_READDIRPLUS xid=") != std::string::npos,
              r.debug)
        << res.err;
    // The log lines must be the only text on standard error. At level 0 a successful run may print
    // none, and the loop then has nothing to check.
    for (const std::string &l : text_lines(res.err))
      EXPECT_EQ(l.rfind("kvnfsc ", 0), 0u) << l;
  }
  // Level 0 still lets errors through, which takes a failing command to show.
  const auto failed = run_cli({"cat", "--sim", "--log", "0", "nfs://demo/media/Movies/none.mkv"});
  EXPECT_EQ(failed.status, 3);
  EXPECT_NE(failed.err.find("kvnfsc error: kvnfsc_open failed: KVNFSC_ENOENT"), std::string::npos)
      << failed.err;
  // 4 and -1 lie just outside the range at either end, and x is not a number at all.
  for (const char *bad : {"4", "-1", "x"}) {
    const auto res = run_cli({"ls", "--sim", "--log", bad, "nfs://demo/media/Movies"});
    EXPECT_EQ(res.status, 2) << bad;
    EXPECT_NE(res.err.find("--log needs a level 0..3"), std::string::npos) << res.err;
  }
}

// --nfs-version and a locator's vers= choose the version the client connects with.
TEST(CliSim, NfsVersionOptionAndLocatorParameter) {
  // The two faults together make a server that speaks version 4 only.
  const std::vector<std::string> v4only = {"--fault", "v4=1", "--fault", "v3_off=1"};
  auto with = [&](std::vector<std::string> args) {
    // The faults go in after the command and --sim, so args must start with these two. It is
    // passed by value, so the insertion changes only a copy.
    args.insert(args.begin() + 2, v4only.begin(), v4only.end());
    return run_cli(args);
  };
  auto r = with({"ls", "--sim", "--nfs-version", "4", "nfs://demo/media"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Movies"), std::string::npos) << r.out;
  // The version comes from the URL alone here, and the options after the URL still apply.
  r = with(
      {"cat", "--sim", "nfs://demo/media/Movies/Sintel%202010.mp4?vers=4", "--length", "1000"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.size(), 1000u);
  r = with({"ls", "--sim", "--nfs-version", "auto", "nfs://demo/media"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Version 3 against a v4-only server fails as it always did; a bad version is a usage error.
  r = with({"ls", "--sim", "nfs://demo/media"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find("MOUNT v3 is not registered"), std::string::npos) << r.err;
  // No fault is set for the next two: the version is refused as wrong usage, whatever the server
  // offers.
  r = run_cli({"ls", "--sim", "--nfs-version", "5", "nfs://demo/media"});
  EXPECT_EQ(r.status, 2) << r.err;
  r = run_cli({"ls", "--sim", "nfs://demo/media?vers=2"});
  EXPECT_EQ(r.status, 2) << r.err;
  EXPECT_NE(r.err.find("vers"), std::string::npos) << r.err;
}

// Over v4 an export nested in another's tree is an export of its own: a URL below it
// mounts it (the longest export path that is a prefix), one beside it the outer export.
TEST(CliSim, ANestedExportIsTheLongestPrefixOverV4) {
  char dir[] = "/tmp/kvnfs-nested-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string tree = std::string(dir) + "/tree.json";
  // The temporary stream is destroyed at the end of the statement, which writes out and closes the
  // file before the first command reads it. The film.txt of each export has its own text, so the
  // output tells which one was mounted.
  std::ofstream(tree) << R"({"exports":[
    {"path":"/share","root":[{"name":"readme.txt","text":"outer"},
      {"name":"video","children":[{"name":"film.txt","text":"hidden beneath"}]}]},
    {"path":"/share/video","root":[{"name":"film.txt","text":"inner"}]}]})";
  const std::vector<std::string> v4only = {"--sim=" + tree, "--fault",       "v4=1", "--fault",
                                           "v3_off=1",      "--nfs-version", "4"};
  // The options are placed between the command and the URL, so every call meets the same version 4
  // server and tree.
  const auto run = [&](const char *cmd, const std::string &url) {
    std::vector<std::string> args{cmd};
    args.insert(args.end(), v4only.begin(), v4only.end());
    args.push_back(url);
    return run_cli(args);
  };
  auto r = run("cat", "nfs://t/share/video/film.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  // Mounting /share and walking down to video would have printed "hidden beneath" instead.
  EXPECT_EQ(r.out, "inner");
  r = run("cat", "nfs://t/share/readme.txt");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "outer");
  r = run("exports", "nfs://t");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("/share/video"), std::string::npos) << r.out;
  // rmdir removes only an empty folder, so the tree file has to go first.
  unlink(tree.c_str());
  rmdir(dir);
}

} // namespace
