// kvnfs get --jobs and ls -R against the simulated server: parallel downloads equal to the
// served bytes whatever the number of threads, failures of single files, partial files,
// one progress line per file on a terminal, and recursive listings that print the same
// for any number of threads.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>
#include <map>
#include <string>
#include <vector>

#include "cli/run_cli.h"

namespace {

struct temp_dir {
  std::string path;
  temp_dir() {
    char t[] = "/tmp/kvnfs-jobs-XXXXXX";
    path = mkdtemp(t);
  }
  ~temp_dir() { (void)system(("rm -rf '" + path + "'").c_str()); }
  std::vector<std::string> entries(const std::string &sub = "") const {
    std::vector<std::string> v;
    DIR *d = opendir((path + sub).c_str());
    if (!d) return v;
    while (dirent *e = readdir(d))
      if (e->d_name[0] != '.') v.push_back(e->d_name);
    closedir(d);
    std::sort(v.begin(), v.end());
    return v;
  }
  std::string write(const std::string &name, const std::string &text) const {
    std::string p = path + "/" + name;
    FILE *f = fopen(p.c_str(), "wb");
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
    return p;
  }
};

// Files of several sizes in nested folders, a hidden folder, a symbolic link back up the
// tree, an empty folder and a folder of generated entries (several listing pages).
const char *kTree = R"({"exports":[
 {"path":"/v","root":[
  {"name":"one.bin","size":1048577},
  {"name":"empty.bin","size":0},
  {"name":"notes.txt","text":"a small text file\n"},
  {"name":"films","children":[
   {"name":"big.mkv","size":9000001},
   {"name":"up","symlink":".."},
   {"name":"shorts","children":[{"name":"s1.mp4","size":300000},{"name":"s2.mp4","size":300001},
     {"name":"deeper","children":[{"name":"deep.txt","text":"deep\n"}]}]},
   {"name":"none","children":[]}]},
  {"name":"many","children":[],"generate":1500,"prefix":"m_"},
  {"name":".private","children":[{"name":"secret.txt","text":"x"}]},
  {"name":"zeta","children":[{"name":"z.bin","size":70000}]}]},
 {"path":"/w","root":[{"name":"other.bin","size":10}]}]})";

const std::vector<std::string> kFiles = {
    "one.bin",       "empty.bin",           "notes.txt",
    "films/big.mkv", "films/shorts/s1.mp4", "films/shorts/s2.mp4",
    "zeta/z.bin"};

std::string url_of(const std::string &rel) {
  return "nfs://sim/v/" + rel;
}

std::string base(const std::string &rel) {
  return rel.substr(rel.find_last_of('/') + 1);
}

class CliJobs : public ::testing::Test {
protected:
  temp_dir dir;
  std::string tree = dir.write("tree.json", kTree);
  temp_dir out;

  // The file's bytes as `cat` reads them on the default session, one file at a time.
  std::string served(const std::string &rel) {
    auto r = run_cli({"cat", "--sim", tree, url_of(rel)});
    EXPECT_EQ(r.status, 0) << rel << ": " << r.err;
    return r.out;
  }
  std::vector<std::string> get_args(const std::vector<std::string> &opts,
                                    const std::vector<std::string> &rels) {
    std::vector<std::string> a = {"get", "--sim", tree};
    a.insert(a.end(), opts.begin(), opts.end());
    for (const auto &r : rels)
      a.push_back(url_of(r));
    return a;
  }
};

TEST_F(CliJobs, EveryFileIsSavedByteExactUnderItsOwnName) {
  std::map<std::string, std::string> want;
  for (const auto &rel : kFiles)
    want[base(rel)] = served(rel);
  std::vector<std::string> names;
  for (const auto &[name, bytes] : want)
    names.push_back(name);
  for (const char *jobs : {"1", "4", "16"}) {
    SCOPED_TRACE(std::string("--jobs ") + jobs);
    temp_dir cwd;
    // In the current folder, and in the folder -o names (the current one left alone).
    auto r = run_cli(get_args({"--jobs", jobs}, kFiles), cwd.path);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "");
    temp_dir dest;
    auto o = run_cli(get_args({"--jobs", jobs, "-o", dest.path}, kFiles), cwd.path);
    ASSERT_EQ(o.status, 0) << o.err;
    for (const auto *d : {&cwd, &dest}) {
      EXPECT_EQ(d->entries(), names); // no .part files left behind
      for (const auto &[name, bytes] : want)
        EXPECT_TRUE(read_file(d->path + "/" + name) == bytes) << name;
    }
  }
}

// A missing file and a file that cannot be written fail alone: the others complete, and
// each failure is one line naming its URL, with the exit status of the first.
TEST_F(CliJobs, FailedFilesFailAloneAndAreNamed) {
  ASSERT_EQ(mkdir((out.path + "/s1.mp4.part").c_str(), 0755), 0); // where s1.mp4 would go
  const std::vector<std::string> rels = {"films/shorts/s1.mp4", "one.bin", "films/missing.mkv",
                                         "films/big.mkv"};
  auto r = run_cli(get_args({"--jobs", "4"}, rels), out.path);
  EXPECT_EQ(r.status, 1) << r.err; // s1.mp4's local failure comes first on the command line
  EXPECT_EQ(text_lines(r.err),
            (std::vector<std::string>{
                "kvnfs: " + url_of(rels[0]) + ": cannot create s1.mp4.part: Is a directory",
                "kvnfs: " + url_of(rels[2]) +
                    ": opening /v/films/missing.mkv: not found: LOOKUP: NFS3ERR_NOENT",
                "kvnfs: 2 of 4 downloads failed"}))
      << r.err;
  EXPECT_EQ(out.entries(), (std::vector<std::string>{"big.mkv", "one.bin", "s1.mp4.part"}));
  EXPECT_TRUE(read_file(out.path + "/big.mkv") == served("films/big.mkv"));
  EXPECT_TRUE(read_file(out.path + "/one.bin") == served("one.bin"));
  // Only the missing file: its status is that of a missing file.
  auto m = run_cli(get_args({"--jobs", "2"}, {"films/missing.mkv", "notes.txt"}), out.path);
  EXPECT_EQ(m.status, 3) << m.err;
  EXPECT_EQ(read_file(out.path + "/notes.txt"), "a small text file\n");
}

// Failed reads keep each file's .part with its record, and --continue completes them all.
TEST_F(CliJobs, FailedDownloadsKeepTheirPartsForContinue) {
  const std::vector<std::string> rels = {"one.bin", "films/big.mkv", "zeta/z.bin"};
  auto r = run_cli(get_args({"--jobs", "3", "--fault", "bad_count=1"}, rels), out.path);
  EXPECT_EQ(r.status, 6) << r.err;
  for (const auto &rel : rels) {
    EXPECT_NE(r.err.find("kvnfs: " + url_of(rel) + ": reading: protocol error"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("kvnfs: " + url_of(rel) + ": 0 of "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("kept in " + base(rel) + ".part ("), std::string::npos) << r.err;
  }
  EXPECT_EQ(out.entries(),
            (std::vector<std::string>{"big.mkv.part", "big.mkv.part.info", "one.bin.part",
                                      "one.bin.part.info", "z.bin.part", "z.bin.part.info"}));
  r = run_cli(get_args({"--jobs", "3", "--continue"}, rels), out.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(out.entries(), (std::vector<std::string>{"big.mkv", "one.bin", "z.bin"}));
  for (const auto &rel : rels)
    EXPECT_TRUE(read_file(out.path + "/" + base(rel)) == served(rel)) << rel;
}

// An interrupt ends every download with its prefix kept; --continue extends each.
TEST_F(CliJobs, InterruptKeepsPrefixesThatContinueExtends) {
  std::string big = "films/big.mkv", one = "one.bin";
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 1);
    dup2(devnull, 2);
    if (chdir(out.path.c_str()) != 0) _exit(127);
    // Small one-at-a-time READs make the downloads take seconds.
    exec_cli(get_args({"--jobs", "2", "--rsize", "512", "--pipeline", "1", "--no-readahead"},
                      {big, one}));
  }
  struct stat st {};
  const std::string part = out.path + "/big.mkv.part";
  for (int i = 0; i < 1000 && (stat(part.c_str(), &st) != 0 || st.st_size < 65536); i++)
    usleep(10000);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 130);
  const std::string want_big = served(big);
  std::string kept = read_file(part);
  ASSERT_GE(kept.size(), 65536u);
  ASSERT_LT(kept.size(), want_big.size());
  EXPECT_TRUE(want_big.compare(0, kept.size(), kept) == 0) << "big.mkv.part is no prefix";
  auto r = run_cli(get_args({"--jobs", "2", "--continue"}, {big, one}), out.path);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(out.entries(), (std::vector<std::string>{"big.mkv", "one.bin"}));
  EXPECT_TRUE(read_file(out.path + "/big.mkv") == want_big);
  EXPECT_TRUE(read_file(out.path + "/one.bin") == served(one));
}

// What get --jobs refuses before fetching anything, and the options it rejects.
TEST_F(CliJobs, RefusesWhatOneSessionCannotFetch) {
  struct bad_case {
    std::vector<std::string> args;
    int status;
    std::string text;
  };
  const std::string a = url_of("one.bin");
  const std::vector<bad_case> cases = {
      {{"get", "--sim", tree, "--jobs", "2", a, "nfs://elsewhere/v/notes.txt"},
       2,
       "nfs://elsewhere/v/notes.txt: not on the server of " + a},
      {{"get", "--sim", tree, "--jobs", "2", a, "nfs://sim/v/notes.txt?uid=5"},
       2,
       "nfs://sim/v/notes.txt?uid=5: not on the server of"},
      {{"get", "--sim", tree, "--jobs", "2", a, "nfs://sim/w/other.bin"},
       2,
       "nfs://sim/w/other.bin: not in the export /v of " + a},
      {{"get", "--sim", tree, "--jobs", "2", a, url_of("zeta/z.bin"), url_of("zeta/../one.bin")},
       2,
       "would both be saved as one.bin"},
      {{"get", "--sim", tree, "--jobs", "2", "nfs://sim/v"}, 2, "nfs://sim/v: no file name"},
      {{"get", "--sim", tree, "--jobs", "2", "-o", out.path + "/nowhere", a},
       1,
       "/nowhere: no such folder"},
      {{"get", "--sim", tree, "--jobs", "0", a}, 2, "--jobs needs a number of threads 1..64"},
      {{"get", "--sim", tree, "--jobs", "65", a}, 2, "--jobs needs"},
      {{"get", "--sim", tree, "-o", out.path, a, "copy.bin"}, 2, "too many arguments for get"},
      {{"cat", "--sim", tree, "--jobs", "2", a}, 2, "--jobs is for get and ls -R"},
      {{"ls", "--sim", tree, "--jobs", "2", url_of("")}, 2, "--jobs is for get and ls -R"},
      {{"get", "--sim", tree, "-R", a}, 2, "-R is for ls"},
      {{"ls", "--sim", tree, "-o", out.path, url_of("")}, 2, "-o is for get"},
      {{"ls", "--sim", tree, "-R", url_of(""), url_of("films")}, 2, "too many arguments for ls"},
  };
  for (const auto &c : cases) {
    std::string shown;
    for (const auto &w : c.args)
      shown += w + " ";
    auto r = run_cli(c.args, out.path);
    EXPECT_EQ(r.status, c.status) << shown << "\n" << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << shown << "\n" << r.err;
    EXPECT_EQ(out.entries(), std::vector<std::string>{}) << shown;
  }
  // Without --jobs, -o puts the one file in that folder under its own name.
  auto r = run_cli({"get", "--sim", tree, "-o", out.path, url_of("notes.txt")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(out.path + "/notes.txt"), "a small text file\n");
}

// Runs kvnfs on a terminal (a pseudo-terminal of 200 columns) in `cwd` and returns
// everything it wrote there, with its exit status.
cli_result run_on_terminal(const std::vector<std::string> &args, const std::string &cwd) {
  cli_result r;
  int master = -1;
  winsize ws{};
  ws.ws_row = 50;
  ws.ws_col = 200;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) return r;
  if (pid == 0) {
    if (chdir(cwd.c_str()) != 0) _exit(127);
    exec_cli(args);
  }
  char buf[65536];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    if (poll(&p, 1, 120000) <= 0) break;
    ssize_t n = read(master, buf, sizeof buf);
    if (n <= 0) break; // EIO once the child has closed the terminal
    r.out.append(buf, static_cast<size_t>(n));
  }
  close(master);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// What the terminal shows at the end: the output replayed with carriage returns, line
// erasing and moving the cursor up, which is all the progress board writes (the terminal
// itself turns each newline into a carriage return and a newline).
std::vector<std::string> screen_of(const std::string &out) {
  std::vector<std::string> rows(1);
  size_t row = 0, col = 0;
  for (size_t i = 0; i < out.size(); i++) {
    char c = out[i];
    if (c == '\033' && i + 1 < out.size() && out[i + 1] == '[') {
      size_t j = i + 2;
      int n = 0;
      while (j < out.size() && isdigit(static_cast<unsigned char>(out[j])))
        n = n * 10 + (out[j++] - '0');
      if (j < out.size() && out[j] == 'A') row -= std::min<size_t>(row, static_cast<size_t>(n));
      if (j < out.size() && out[j] == 'K') rows[row].resize(std::min(col, rows[row].size()));
      i = j;
    } else if (c == '\r') {
      col = 0;
    } else if (c == '\n') {
      if (++row == rows.size()) rows.emplace_back();
    } else {
      if (rows[row].size() < col + 1) rows[row].resize(col + 1, ' ');
      rows[row][col++] = c;
    }
  }
  if (rows.back().empty()) rows.pop_back();
  return rows;
}

// On a terminal each file has its own progress line, the name first, which ends at
// 100% or says that it failed; the lines stay on screen, one per file.
TEST_F(CliJobs, OneProgressLinePerFileOnATerminal) {
  const std::vector<std::string> rels = {"films/big.mkv", "one.bin", "films/missing.mkv",
                                         "films/shorts/s2.mp4"};
  auto r = run_on_terminal(get_args({"--jobs", "2"}, rels), out.path);
  EXPECT_EQ(r.status, 3) << r.out;
  std::vector<std::string> screen = screen_of(r.out);
  std::string seen;
  for (const auto &row : screen)
    seen += row + "\n";
  ASSERT_EQ(screen.size(), 6u) << seen;
  std::map<std::string, std::string> line_of;
  for (size_t i = 0; i < 4; i++)
    line_of[screen[i].substr(0, screen[i].find(' '))] = screen[i];
  for (const char *name : {"big.mkv", "one.bin", "s2.mp4"}) {
    ASSERT_EQ(line_of.count(name), 1u) << name << "\n" << seen;
    EXPECT_NE(line_of[name].find("[##############################] 100.0%"), std::string::npos)
        << line_of[name];
  }
  EXPECT_NE(line_of["big.mkv"].find("9000001/9000001 bytes"), std::string::npos);
  ASSERT_EQ(line_of.count("missing.mkv"), 1u) << r.out;
  EXPECT_NE(line_of["missing.mkv"].find("failed"), std::string::npos);
  // Names padded to one column for the bars.
  EXPECT_EQ(line_of["big.mkv"].find('['), line_of["s2.mp4"].find('['));
  EXPECT_EQ(screen[4].rfind("kvnfs: " + url_of("films/missing.mkv") + ": opening", 0), 0u);
  EXPECT_EQ(screen[5], "kvnfs: 1 of 4 downloads failed");
}

// The tree's listing, built folder by folder from plain `ls` of each folder: each folder
// under its path, folders before their subfolders, these in listing order.
std::string tree_by_hand(const std::string &tree, const std::string &rel,
                         const std::vector<std::string> &opts) {
  std::vector<std::string> args = {"ls", "--sim", tree};
  args.insert(args.end(), opts.begin(), opts.end());
  args.push_back(url_of(rel));
  auto r = run_cli(args);
  EXPECT_EQ(r.status, 0) << rel << ": " << r.err;
  std::string text = "/v" + (rel.empty() ? "" : "/" + rel) + ":\n" + r.out;
  for (const std::string &line : text_lines(r.out)) {
    if (line.empty() || line.back() != '/') continue;
    std::string name = line.substr(line.rfind(' ') + 1); // the long form's last column
    name.pop_back();
    text += "\n" + tree_by_hand(tree, rel.empty() ? name : rel + "/" + name, opts);
  }
  return text;
}

TEST_F(CliJobs, RecursiveListingIsTheSameForAnyNumberOfThreads) {
  for (const std::vector<std::string> &opts : {std::vector<std::string>{}, {"-l"}, {"--all"}}) {
    std::string shown = opts.empty() ? "plain" : opts[0];
    SCOPED_TRACE(shown);
    const std::string want = tree_by_hand(tree, "", opts);
    for (const char *jobs : {"", "1", "8"}) {
      std::vector<std::string> args = {"ls", "-R", "--sim", tree};
      if (*jobs) args.insert(args.end(), {"--jobs", jobs});
      args.insert(args.end(), opts.begin(), opts.end());
      args.push_back("nfs://sim/v/");
      auto r = run_cli(args);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_TRUE(r.out == want) << "--jobs " << jobs << ":\n" << r.out << "\nwanted:\n" << want;
    }
  }
  // The symbolic link back up is listed, not followed; a hidden folder only with --all.
  auto r = run_cli({"ls", "-R", "--jobs", "8", "--sim", tree, url_of("films")});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "/v/films:\nbig.mkv\nnone/\nshorts/\nup\n\n/v/films/none:\n\n"
                   "/v/films/shorts:\ndeeper/\ns1.mp4\ns2.mp4\n\n/v/films/shorts/deeper:\n"
                   "deep.txt\n");
  EXPECT_EQ(tree_by_hand(tree, "", {}).find(".private"), std::string::npos);
  EXPECT_NE(tree_by_hand(tree, "", {"--all"}).find("\n/v/.private:\nsecret.txt\n"),
            std::string::npos);
}

TEST_F(CliJobs, RecursiveJsonIsAnArrayOfTheFoldersListings) {
  auto one = run_cli({"ls", "-R", "--json", "--sim", tree, url_of("films")});
  auto eight = run_cli({"ls", "-R", "--json", "--jobs", "8", "--sim", tree, url_of("films")});
  ASSERT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, eight.out);
  std::string want = "[";
  for (const char *rel : {"films", "films/none", "films/shorts", "films/shorts/deeper"}) {
    auto r = run_cli({"ls", "--json", "--sim", tree, url_of(rel)});
    ASSERT_EQ(r.status, 0) << r.err;
    want += (want.size() > 1 ? "," : "") + r.out.substr(0, r.out.size() - 1);
  }
  EXPECT_EQ(one.out, want + "]\n");
}

TEST_F(CliJobs, RecursiveListingOfAMissingFolderFails) {
  for (const char *json : {"", "--json"}) {
    std::vector<std::string> args = {
        "ls", "-R", "--jobs", "4", "--sim", tree, url_of("films/nothing")};
    if (*json) args.push_back(json);
    auto r = run_cli(args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("kvnfs: listing /v/films/nothing: not found", 0), 0u) << r.err;
  }
}

// A subfolder that cannot be listed (its name is no UTF-8, so the name shown does not
// look it up) is one error line in its place; the rest of the tree is still listed, the
// same for any number of threads, and the status is that of the failure.
TEST_F(CliJobs, RecursiveListingGoesOnPastAFolderItCannotList) {
  std::string odd = dir.write("odd.json", R"({"exports":[{"path":"/v","root":[
    {"name":"a","children":[{"name":"a1.txt","text":"1"}]},
    {"name":"hex:ff62","children":[{"name":"inside.txt","text":"2"}]},
    {"name":"c","children":[{"name":"sub","children":[{"name":"c1.txt","text":"3"}]}]}]}]})");
  auto one = run_cli({"ls", "-R", "--sim", odd, url_of("")});
  auto eight = run_cli({"ls", "-R", "--jobs", "8", "--sim", odd, url_of("")});
  EXPECT_EQ(one.status, 3) << one.err;
  EXPECT_EQ(eight.status, 3) << eight.err;
  EXPECT_EQ(one.out, eight.out);
  EXPECT_EQ(one.err, eight.err);
  const std::string bad = "\xEF\xBF\xBD"
                          "b"; // U+FFFD for the byte 0xFF, then "b"
  // In the listing's order, which sorts the name's bytes (0xFF last).
  EXPECT_EQ(one.out, "/v:\na/\nc/\n" + bad +
                         "/\n\n/v/a:\na1.txt\n\n/v/c:\nsub/\n\n"
                         "/v/c/sub:\nc1.txt\n");
  EXPECT_EQ(text_lines(one.err).size(), 1u) << one.err;
  EXPECT_EQ(one.err.rfind("kvnfs: listing /v/" + bad + ": not found", 0), 0u) << one.err;
}

} // namespace
