// Shared pieces of the kvnfs command-line client: options, exit statuses, the connection
// step every command starts with, and error reporting.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "session.h"
#include "url.h"

// Exit statuses, one per kind of failure.
enum {
  EXIT_OK = 0,
  EXIT_FAIL = 1,     // anything not listed below (local file errors, out of memory)
  EXIT_USAGE = 2,    // bad command line, bad URL, invalid argument
  EXIT_NOTFOUND = 3, // no such export, file or folder; wrong kind of object
  EXIT_ACCESS = 4,   // refused by the server: permissions, credentials, reserved port
  EXIT_NETWORK = 5,  // unreachable host, time-out, service not registered
  EXIT_PROTOCOL = 6, // malformed replies, server errors, unsupported server
};

struct cli_opts {
  std::string charset;
  int timeout_ms = 0; // 0 leaves the library default
  int secure = 1;
  int rsize = 0;
  int pipeline = 0;   // 0 leaves the library default
  int readahead = -1; // bytes; -1: the command's default (8 MiB for get, cat, bench; else off)
  int hidden = -1;    // -1 leaves the library default
  bool cache = false;
  int dircache = 0; // entries the directory cache holds; 0: off
  bool all = false; // show hidden entries
  bool json = false;
  bool long_list = false;
  bool sim = false;
  std::string sim_tree; // empty: the built-in demo tree
  std::vector<std::pair<std::string, int>> faults;
  bool bridge = false;
  int64_t offset = 0;
  int64_t length = -1;
  bool resume = false;    // get --continue
  int jobs = 0;           // get --jobs, ls -R --jobs: threads on one session; 0: not given
  std::string out_dir;    // get -o: the folder downloads are saved in
  bool recursive = false; // ls -R
  int log_level = -1;     // --log: the library's lines up to this level on standard error
  // serve
  std::string listen = "127.0.0.1";
  int mount_port = 0; // 0: a free port
  int nfs_port = 0;
  bool verbose = false;
  bool portmapper = true; // serve the portmapper on 111 when that port can be bound
  int nfs_version = -1;   // --nfs-version for connecting: 3, 4 or 0 (auto); -1: the URL's
  bool nfs_v3 = true;     // NFS v3 and MOUNT served (--nfs-version)
  bool nfs_v4 = false;    // NFS v4.0 served on the NFS port
  // discover
  bool exports = false;
};

const char *demo_tree_json();

// The tree document that --sim names: the file's text, or the demo tree without a file.
// Returns EXIT_OK or an exit status after printing the failure.
int read_tree(const cli_opts &o, std::string *tree);

// Parses a decimal integer in lo..hi that fills the whole of `s`.
bool parse_number(const char *s, long long lo, long long hi, long long *out);

// Maps a library result code to an exit status.
int exit_for_code(int code);

// Prints "kvnfs: WHAT: <code text>: <last message of ss>" and returns the exit status for
// `code`.
int fail(const std::string &what, int code, session_ref ss = {});

// Prints "kvnfs: MSG" and returns `status`.
int fail_msg(const std::string &msg, int status);

// From now on, the calling thread's fail and fail_msg lines are appended to `sink` (each
// with its newline) instead of going to standard error; null ends that.
void capture_messages(std::string *sink);

// The export a session has mounted and the export paths of its server.
struct mounted_export {
  std::string path;
  std::vector<std::string> all;
};

// Selects the transport, applies options and connects session `ss` to the URL's server.
// With `mount`, also finds the export that holds the URL's path, mounts it and stores the
// path below the export in `rel` and the export in `mx` (when given). The default session
// goes on with the connection of the URL before when it names the same server. Returns
// EXIT_OK or an exit status after printing the failure.
int connect_url(const cli_opts &o, const nfs_url &u, bool mount, std::string *rel,
                session_ref ss = {}, mounted_export *mx = nullptr);

// The export among `exports` whose path is the longest prefix of `path` ending at a "/"
// boundary, and the rest of `path` below it; false when none holds it.
bool pick_export(const std::vector<std::string> &exports, const std::string &path, std::string *exp,
                 std::string *rel);

// The export paths of the connected server.
int list_export_paths(std::vector<std::string> *paths, session_ref ss = {});

// reconnects: calls the library sent again after faults; shown when not zero.
// Read-ahead of the file being downloaded: bytes buffered ahead (fetched or on the way)
// and the link's throughput estimate.
struct buffer_health {
  bool readahead = false;
  int64_t ahead = 0;
  double link_mbps = 0;
};
// The progress line's text: bar, percent, bytes, MB/s, time left, read-ahead, reconnects.
std::string progress_line(int64_t done, int64_t total, double seconds, int64_t reconnects,
                          const buffer_health &buf = {});
void progress_update(int64_t done, int64_t total, double seconds, int64_t reconnects,
                     const buffer_health &buf = {});
void progress_finish();

// One progress line per download on a terminal, kept in place below the output before it
// and redrawn as any of them changes; several threads may call it. A finished line stays
// put once every line above it has finished too.
class progress_board {
public:
  int add(const std::string &line); // a new line at the bottom; its row
  void set(int row, const std::string &line, bool finished = false);

private:
  void redraw();
  std::mutex mu_;
  struct row_text {
    std::string text;
    bool finished = false;
  };
  std::vector<row_text> rows_;
  size_t settled_ = 0; // rows above this one are final and not drawn again
  size_t drawn_ = 0;   // rows from settled_ on the screen, the cursor below them
  int width_ = 0;
};
