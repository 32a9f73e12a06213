// kvnfs: look at NFS v3 servers through the kvnfsc library from the command line.
// Parses the command line, then hands over to one command.
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "commands.h"
#include "kvnfsc.h"

namespace {

// Turns argv into a cli_opts record and a list of positional arguments, then picks one cmd_
// function by comparing the command name. main looks the name up in kCommands first, so an unknown
// command fails before its options are read. parse_args then fills the options without knowing the
// command, and main afterwards rejects the combinations that don't fit, such as --jobs with stat.
// URLs are parsed last, and the status of the chosen function becomes the exit status. Usage
// mistakes go through usage_error, which prints to standard error and yields EXIT_USAGE.
const char *kUsage =
    "usage: kvnfs COMMAND [OPTIONS] URL\n"
    "\n"
    "Read-only NFS v3 (and v4.0) client. URL is a locator: nfs://host[:port]/export/path\n"
    "[?mountport=N&nfsport=N&uid=N&gid=N&charset=NAME&vers=3|4|0]; the export is the longest\n"
    "export path of the server that is a prefix of the URL's path.\n"
    "\n"
    "commands:\n"
    "  exports URL                 list the server's exports\n"
    "  ls URL... [-l] [--all] [--json]  list folders (each under a heading when several)\n"
    "  ls -R URL [--jobs N] [-l] [--all] [--json]\n"
    "                              list the tree below a folder, each folder under its\n"
    "                              path, folders before their subfolders, in name order;\n"
    "                              N threads list it on one session (default 1), the\n"
    "                              output the same for any N; --json prints an array of\n"
    "                              the folders' listings; symbolic links are not followed\n"
    "  stat URL [--json]           show one entry\n"
    "  cat URL [--offset N] [--length N]  write a file to standard output\n"
    "  get URL [FILE] [--continue] download a file (progress bar on a terminal); a\n"
    "                              failed or interrupted download is kept as FILE.part,\n"
    "                              which --continue resumes while the remote file is\n"
    "                              unchanged (same size and modification time);\n"
    "                              -o DIR saves it in DIR under its own name\n"
    "  get --jobs N URL... [-o DIR] [--continue]\n"
    "                              download files N at a time on one session, each\n"
    "                              under its own name in the current folder or DIR, with\n"
    "                              a progress line each on a terminal; the URLs must be\n"
    "                              on one server and export (else nothing is fetched and\n"
    "                              the stray URL is named); a failed file is kept as\n"
    "                              NAME.part, named with its reason, the others go on,\n"
    "                              and the exit status is the first failure's\n"
    "  readlink URL                show a symbolic link's target\n"
    "  fsinfo URL [--json]         show the server's transfer limits\n"
    "  selftest                    run the library's built-in codec checks\n"
    "  bench URL                   stream a file and print MB/s and RPC count\n"
    "  discover [--exports] [--timeout MS] [--json]\n"
    "                              find NFS servers on the local network (broadcast;\n"
    "                              --timeout is how long answers are collected, default 3000)\n"
    "  charset URL                 how many names of a folder each charset decodes,\n"
    "                              and the --charset setting that fits them\n"
    "  serve [--sim[=TREE.json]] [--listen ADDR] [--nfs-port N] [--mount-port N]\n"
    "        [--nfs-version 3|4|3,4] [--fault NAME=VALUE ...] [--verbose] [--no-portmapper]\n"
    "                              serve the simulated server on real sockets\n"
    "                              (127.0.0.1 unless --listen says otherwise; portmapper\n"
    "                              on 111 when free; NFS v3 with MOUNT unless\n"
    "                              --nfs-version says otherwise, v4 on the NFS port;\n"
    "                              NAME=VALUE lines on standard input change fault\n"
    "                              switches while it runs)\n"
    "\n"
    "options:\n"
    "  --charset NAME      server file-name charset (utf-8, gbk, big5, latin1, ascii;\n"
    "                      auto detects each name's, auto:gbk|big5|latin1|cp1252 falls\n"
    "                      back to one, for folders of mixed charsets)\n"
    "  --timeout MS        time allowed per RPC (default 60000)\n"
    "  --nfs-version N     connect with NFS 3 (the default), 4 (v4.0 on port 2049 only)\n"
    "                      or auto (0: v3 when the portmapper offers it, else v4.0)\n"
    "  --no-secure-port    do not ask for a reserved source port\n"
    "  --rsize BYTES       READ size (512..1048576; default from the server)\n"
    "  --pipeline N        READ calls in flight (1..32, default 8)\n"
    "  --readahead BYTES   read-ahead window per file (65536..33554432; get, cat and\n"
    "                      bench default to 8388608, other commands to none)\n"
    "  --no-readahead      read only what is asked for\n"
    "  --hidden-mode N     0 show all, 1 hide dot/$/@ folders (default), 2 hide such files too\n"
    "  --cache             cache path lookups\n"
    "  --dircache N        keep listed folders (N entries, 1000..10000000) across the\n"
    "                      URLs of one ls; a folder is listed again only when it changed\n"
    "  --sim[=TREE.json]   use the built-in simulated server (demo tree without TREE)\n"
    "  --fault NAME=VALUE  set a simulated-server fault switch (with --sim)\n"
    "  --bridge            send every RPC through the HTTP bridge\n"
    "  --log LEVEL         print the library's log on standard error: 0 errors,\n"
    "                      1 warnings, 2 info (connect, mount, ports), 3 debug (each RPC)\n"
    "  -h, --help          show help\n"
    "\n"
    "exit status: 0 ok, 1 other failure, 2 usage, 3 not found, 4 access denied,\n"
    "5 network, 6 protocol or server error\n"
    "\n"
    "example: kvnfs ls --sim nfs://demo/media/Movies -l\n";

// 8 << 20 is 8388608 bytes, the default the help text quotes for get, cat and bench; keep the two
// in step. main assigns it directly, so it must itself lie within the 65536..33554432 that
// --readahead accepts.
constexpr int kStreamingReadAhead = 8 << 20;

// One row of the command table. The row holds no function pointer: main still dispatches by
// comparing names.
struct command {
  const char *name;
  // Printed after "usage: kvnfs " when --help follows the command name, so it starts with the name
  // itself.
  const char *synopsis;
  // When false, main refuses positional arguments and dispatches before any URL handling.
  bool needs_url;
};

// A new command needs a row here and a branch in main. Without the branch, a row that needs a URL
// would fall through to cmd_bench, and one that doesn't would run cmd_selftest.
const command kCommands[] = {
    {"exports", "exports URL [--json]", true},
    {"ls",
     "ls URL... [-l] [--all] [--json] [--dircache N] | ls -R URL [--jobs N] [-l] [--all] [--json]",
     true},
    {"stat", "stat URL [--json]", true},
    {"cat", "cat URL [--offset N] [--length N]", true},
    {"get", "get URL [FILE | -o DIR] [--continue] | get --jobs N URL... [-o DIR] [--continue]",
     true},
    {"readlink", "readlink URL", true},
    {"fsinfo", "fsinfo URL [--json]", true},
    {"selftest", "selftest", false},
    {"bench", "bench URL [--offset N] [--length N]", true},
    {"discover", "discover [--exports] [--timeout MS] [--json]", false},
    {"charset", "charset URL", true},
    {"serve",
     "serve [--sim[=TREE.json]] [--listen ADDR] [--nfs-port N] [--mount-port N] "
     "[--nfs-version 3|4|3,4] [--fault NAME=VALUE ...] [--verbose] [--no-portmapper]",
     false},
};

} // namespace

// Accepts a decimal number only if it makes up the rest of the string and lies in lo..hi, both
// ends included. *out is written only on success, so a caller's earlier value survives a failure.
bool parse_number(const char *s, long long lo, long long hi, long long *out) {
  // strtoll turns an empty string into 0 with nothing left over, which the checks below would take
  // for a valid zero.
  if (!s || !*s) return false;
  char *end = nullptr;
  // strtoll sets errno on overflow but doesn't clear it on success, so a leftover value would
  // reject a good number.
  errno = 0;
  long long v = strtoll(s, &end, 10);
  // *end catches trailing text, as in "12x". errno catches overflow, where strtoll returns the
  // nearest limit: with hi at INT64_MAX, as for --offset, the range check alone would let that
  // through.
  if (errno || *end || v < lo || v > hi) return false;
  *out = v;
  return true;
}

namespace {

// The library's log lines, one per line of standard error.
void print_log_line(int level, const char *line, void *) {
  // Indexed by the level, in the same order as the --log levels in the help text; a level outside
  // 0..3 is printed as "log".
  static const char *const kNames[] = {"error", "warning", "info", "debug"};
  fprintf(stderr, "kvnfsc %s: %s\n", level >= 0 && level <= 3 ? kNames[level] : "log", line);
}

// Returns the status as well as printing, so that callers can report and leave in a single return
// statement.
int usage_error(const std::string &msg) {
  fprintf(stderr, "kvnfs: %s\nTry 'kvnfs --help'.\n", msg.c_str());
  return EXIT_USAGE;
}

// Parses options and positional arguments after the command name.
int parse_args(int argc, char **argv, cli_opts *o, std::vector<std::string> *pos, bool *help) {
  // Starts at 2 because argv[1] is the command name. Options and positional arguments may come in
  // any order; a repeated option overwrites the earlier value, except --fault, which adds to a
  // list.
  for (int i = 2; i < argc; i++) {
    std::string a = argv[i];
    // Reads the number after the current option. i is captured by reference and moves on only when
    // the number is accepted, so the loop then skips the argument just used.
    auto value = [&](long long lo, long long hi, long long *out) {
      if (i + 1 >= argc || !parse_number(argv[i + 1], lo, hi, out)) return false;
      i++;
      return true;
    };
    long long v = 0;
    // Parsing goes on after this, so a later mistake still wins over the help: "ls --help --rsize
    // 5" ends in the --rsize error.
    if (a == "-h" || a == "--help") *help = true;
    else if (a == "-l") o->long_list = true;
    else if (a == "--all" || a == "-a") o->all = true;
    else if (a == "--json") o->json = true;
    else if (a == "--cache") o->cache = true;
    else if (a == "--continue") o->resume = true;
    else if (a == "-R" || a == "--recursive")
      o->recursive = true;
    else if (a == "--bridge") o->bridge = true;
    else if (a == "--exports") o->exports = true;
    else if (a == "--verbose" || a == "-v") o->verbose = true;
    else if (a == "--no-portmapper") o->portmapper = false;
    else if (a == "--no-secure-port") o->secure = 0;
    else if (a == "--secure-port") o->secure = 1;
    else if (a == "--sim") {
      o->sim = true;
      if (i + 1 < argc && strlen(argv[i + 1]) > 5 && !strcmp(argv[i + 1] + strlen(argv[i + 1]) - 5, ".json"))
        o->sim_tree = argv[++i];
    } else if (a.rfind("--sim=", 0) == 0) {
      // rfind with position 0 tests for a prefix only; the 6 below is the length of "--sim=".
      o->sim = true;
      o->sim_tree = a.substr(6);
    } else if (a == "--listen") {
      if (i + 1 >= argc) return usage_error("--listen needs an IPv4 address");
      o->listen = argv[++i];
    } else if (a == "--nfs-port" || a == "--mount-port") {
      if (!value(1, 65535, &v)) return usage_error(a + " needs a port 1..65535");
      (a == "--nfs-port" ? o->nfs_port : o->mount_port) = static_cast<int>(v);
    } else if (a == "--nfs-version") {
      // With no argument left the list is empty, which the ok flag below turns into the usage
      // error.
      std::string list = i + 1 < argc ? argv[++i] : "";
      // Cleared first so that the list replaces whatever was set before instead of adding to it.
      o->nfs_v3 = o->nfs_v4 = false;
      // One version is also what the client commands connect with; "auto" and 0 are theirs.
      o->nfs_version = list == "3" ? 3 : list == "4" ? 4 : list == "auto" || list == "0" ? 0 : -1;
      bool ok = !list.empty();
      // For serve, auto and 0 mean both versions. Typing "3,4" sets the same two flags but leaves
      // nfs_version at -1, since a list names no single version to connect with.
      if (o->nfs_version == 0) list = "3,4";
      // The <= lets an empty last piece be seen: for "3," the second round starts at 2, equal to
      // the size, finds "" and fails. For "3,4" the pieces start at 0 and 2, and the next start,
      // 4, ends the loop.
      for (size_t at = 0; ok && at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos) end = list.size();
        std::string one = list.substr(at, end - at);
        if (one == "3")
          o->nfs_v3 = true;
        else if (one == "4")
          o->nfs_v4 = true;
        else
          ok = false;
        // Steps over the comma; after the last piece this is size + 1, which ends the loop.
        at = end + 1;
      }
      if (!ok) return usage_error("--nfs-version needs 3, 4, 3,4 (serve) or auto");
    } else if (a == "--jobs" || a == "-j") {
      // Zero is refused because main reads a zero o.jobs as the option not being given.
      if (!value(1, 64, &v)) return usage_error(a + " needs a number of threads 1..64");
      o->jobs = static_cast<int>(v);
    } else if (a == "-o" || a == "--output-dir") {
      // An empty name is refused because main takes an empty out_dir to mean that -o is absent.
      if (i + 1 >= argc || !*argv[i + 1]) return usage_error(a + " needs a folder");
      o->out_dir = argv[++i];
    } else if (a == "--charset") {
      if (i + 1 >= argc) return usage_error("--charset needs a name");
      o->charset = argv[++i];
    } else if (a == "--timeout") {
      // The upper limit is the largest 32-bit int, so the cast below loses nothing.
      if (!value(1, 2147483647, &v)) return usage_error("--timeout needs milliseconds > 0");
      o->timeout_ms = static_cast<int>(v);
    } else if (a == "--rsize") {
      if (!value(512, 1048576, &v)) return usage_error("--rsize needs 512..1048576");
      o->rsize = static_cast<int>(v);
    } else if (a == "--pipeline") {
      if (!value(1, 32, &v)) return usage_error("--pipeline needs 1..32");
      o->pipeline = static_cast<int>(v);
    } else if (a == "--readahead") {
      if (!value(65536, 33554432, &v)) return usage_error("--readahead needs 65536..33554432");
      o->readahead = static_cast<int>(v);
    } else if (a == "--dircache") {
      // Zero is allowed besides the real range, so 1..999 needs its own test.
      if (!value(0, 10000000, &v) || (v != 0 && v < 1000))
        return usage_error("--dircache needs 0 or 1000..10000000");
      o->dircache = static_cast<int>(v);
    } else if (a == "--no-readahead") {
      // Zero differs from a negative value, which main reads as "not given" and replaces with 8
      // MiB for the streaming commands.
      o->readahead = 0;
    } else if (a == "--log") {
      if (!value(0, 3, &v)) return usage_error("--log needs a level 0..3");
      o->log_level = static_cast<int>(v);
    } else if (a == "--hidden-mode") {
      if (!value(0, 2, &v)) return usage_error("--hidden-mode needs 0, 1 or 2");
      o->hidden = static_cast<int>(v);
    } else if (a == "--offset") {
      if (!value(0, INT64_MAX, &v)) return usage_error("--offset needs a number >= 0");
      o->offset = v;
    } else if (a == "--length") {
      if (!value(0, INT64_MAX, &v)) return usage_error("--length needs a number >= 0");
      o->length = v;
    } else if (a == "--fault") {
      if (i + 1 >= argc) return usage_error("--fault needs NAME=VALUE");
      std::string f = argv[++i];
      size_t eq = f.find('=');
      // Splits at the first '=': "x=5" gives the name "x" and the value 5, while "=5", "x=" and
      // "x=a=5" are all refused. The name itself isn't checked here.
      if (eq == std::string::npos || eq == 0 || !parse_number(f.c_str() + eq + 1, -2147483647, 2147483647, &v))
        return usage_error("--fault needs NAME=VALUE with an integer VALUE");
      o->faults.emplace_back(f.substr(0, eq), static_cast<int>(v));
    } else if (a.size() > 1 && a[0] == '-') {
      // A lone "-" passes as a positional argument because of the size test. Anything longer that
      // starts with a dash must be a known option.
      return usage_error("unknown option '" + a + "'");
    } else {
      pos->push_back(a);
    }
  }
  return EXIT_OK;
}

} // namespace

// Runs its checks from cheap to costly: the command name, the options, their fit with the command,
// the number of arguments, then the URLs. A usage mistake found here is thus reported before any
// command function starts.
int main(int argc, char **argv) {
  if (argc < 2) return usage_error("missing command");
  std::string name = argv[1];
  if (name == "-h" || name == "--help" || name == "help") {
    fputs(kUsage, stdout);
    return EXIT_OK;
  }
  if (name == "--version") {
    printf("kvnfs (kvnfsc library)\n");
    return EXIT_OK;
  }
  const command *cmd = nullptr;
  // Leaves cmd null when no row matches, which the next check relies on.
  for (const auto &c : kCommands)
    if (name == c.name) cmd = &c;
  if (!cmd) return usage_error("unknown command '" + name + "'");

  cli_opts o;
  std::vector<std::string> pos;
  bool help = false;
  if (int st = parse_args(argc, argv, &o, &pos, &help); st != EXIT_OK) return st;
  if (help) {
    printf("usage: kvnfs %s\n\nOptions as in 'kvnfs --help'.\n", cmd->synopsis);
    return EXIT_OK;
  }
  // Installed before any command runs so that its first log lines are caught. A negative level
  // means --log wasn't given, and a failure to install doesn't stop the command.
  if (o.log_level >= 0) (void)kvnfsc_set_log(print_log_line, nullptr, o.log_level);
  // The streaming commands read front to back: a window of 8 MiB unless told otherwise.
  if (o.readahead < 0 && (name == "get" || name == "cat" || name == "bench"))
    o.readahead = kStreamingReadAhead;
  // These commands must return inside this block, since the code below requires a URL.
  // cmd_selftest is the fallback for the one name not compared.
  if (!cmd->needs_url) {
    if (!pos.empty()) return usage_error(name + " takes no arguments");
    if (name == "serve") return cmd_serve(o);
    if (name == "discover") return cmd_discover(o);
    return cmd_selftest();
  }
  if (o.jobs && name != "get" && !(name == "ls" && o.recursive))
    return usage_error("--jobs is for get and ls -R");
  if (o.recursive && name != "ls") return usage_error("-R is for ls");
  if (!o.out_dir.empty() && name != "get") return usage_error("-o is for get");
  // Commands that take any number of URLs. ls -R isn't among them: its --jobs threads share the
  // tree below a single URL.
  const bool many = (name == "get" && o.jobs) || (name == "ls" && !o.recursive);
  // With many set, the limit is the count itself, so the check below can't fail. Plain get allows
  // a URL and a FILE, but just the URL once -o names the folder.
  size_t max_pos = many ? pos.size() : name == "get" && o.out_dir.empty() ? 2 : 1;
  if (pos.empty()) return usage_error(name + " needs a URL");
  if (pos.size() > max_pos) return usage_error("too many arguments for " + name);
  if (name == "get" && o.jobs) {
    std::vector<nfs_url> urls(pos.size());
    std::string err;
    // Every URL is parsed before cmd_get_jobs starts, so a typo in the last one stops the batch
    // before anything is fetched. urls[i] and pos[i] stay in step.
    for (size_t i = 0; i < pos.size(); i++)
      if (!parse_nfs_url(pos[i], &urls[i], &err))
        return usage_error("bad URL '" + pos[i] + "': " + err);
    return cmd_get_jobs(o, urls, pos);
  }
  if (name == "ls" && pos.size() > 1) {
    // Listed in turn, each under its heading; the first failure ends the run.
    std::vector<nfs_url> urls(pos.size());
    std::string err;
    // Checked in a pass of its own, so a bad URL is reported before the first folder is listed.
    for (size_t i = 0; i < pos.size(); i++)
      if (!parse_nfs_url(pos[i], &urls[i], &err))
        return usage_error("bad URL '" + pos[i] + "': " + err);
    for (size_t i = 0; i < pos.size(); i++) {
      printf("%s%s:\n", i ? "\n" : "", pos[i].c_str());
      // Sends the heading out before the listing starts; otherwise an error message on standard
      // error could appear ahead of the heading it belongs to.
      fflush(stdout);
      if (int st = cmd_ls(o, urls[i]); st != EXIT_OK) return st;
    }
    return EXIT_OK;
  }
  nfs_url u;
  std::string err;
  if (!parse_nfs_url(pos[0], &u, &err)) return usage_error("bad URL '" + pos[0] + "': " + err);

  if (name == "exports") return cmd_exports(o, u);
  if (name == "ls" && o.recursive) {
    // Without --jobs the tree is listed by one thread, so cmd_ls_tree gets a count of at least 1.
    if (!o.jobs) o.jobs = 1;
    return cmd_ls_tree(o, u);
  }
  if (name == "ls") return cmd_ls(o, u);
  if (name == "stat") return cmd_stat(o, u);
  if (name == "cat") return cmd_cat(o, u);
  // An empty name stands for no FILE argument; with -o it is always empty, because the limit above
  // allowed one argument.
  if (name == "get") return cmd_get(o, u, pos.size() > 1 ? pos[1] : "");
  if (name == "readlink") return cmd_readlink(o, u);
  if (name == "fsinfo") return cmd_fsinfo(o, u);
  if (name == "charset") return cmd_charset(o, u);
  // bench is the one name left, as the table lookup has already refused unknown ones.
  return cmd_bench(o, u);
}
