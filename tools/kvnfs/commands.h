// The kvnfs commands; each returns the process exit status.
#pragma once

#include <string>
#include <vector>

#include "cli.h"

int cmd_exports(const cli_opts &o, const nfs_url &u);
int cmd_ls(const cli_opts &o, const nfs_url &u);
int cmd_stat(const cli_opts &o, const nfs_url &u);
int cmd_cat(const cli_opts &o, const nfs_url &u);
int cmd_get(const cli_opts &o, const nfs_url &u, const std::string &dest);
// get --jobs: each of `urls` (all on one server and export; `args` as given) saved under
// its own name in the current folder or o.out_dir, o.jobs at a time on one session.
int cmd_get_jobs(const cli_opts &o, const std::vector<nfs_url> &urls,
                 const std::vector<std::string> &args);
// ls -R: the tree below the URL, folder by folder, o.jobs threads listing on one session.
int cmd_ls_tree(const cli_opts &o, const nfs_url &u);
int cmd_readlink(const cli_opts &o, const nfs_url &u);
int cmd_fsinfo(const cli_opts &o, const nfs_url &u);
int cmd_selftest();
int cmd_bench(const cli_opts &o, const nfs_url &u);
int cmd_serve(const cli_opts &o);
int cmd_discover(const cli_opts &o);
int cmd_charset(const cli_opts &o, const nfs_url &u);
// After a listing of `names` entries: one line on standard error when names are not valid
// in the charset in use, naming the one that fits them best.
void charset_hint(const cli_opts &o, const nfs_url &u, int names);

// The lines `ls` prints for the calling thread's listing of `ss` (`n` entries): one per
// entry and, in the long form, the count of hidden ones.
std::string listing_text(session_ref ss, int n, bool long_list);

// Where a download shows its progress.
struct download_view {
  virtual ~download_view() = default;
  // `done` of `total` bytes after `seconds`; `h` is the open file being read.
  virtual void update(int64_t done, int64_t total, double seconds, int h) = 0;
  virtual void end() = 0; // the download is over
};

// From now on SIGINT and SIGTERM end the downloads (and the waits of `ss`) with the
// partial files kept; interrupted() tells whether one came.
void catch_interrupts(session_ref ss);
bool interrupted();

// Calls `ss` sent again after faults, from its counters.
int64_t reconnect_count(session_ref ss);
// What the open file's read-ahead holds ahead of the reads and the link's estimate.
buffer_health buffer_of(session_ref ss, int h);
// The last component of a path.
std::string base_name(const std::string &rel);

// Saves the open file `h` of `ss` (`size` bytes, at `rel` below the export) as `dest`
// through DEST.part (see partial.h), resuming with o.resume, and shows its progress on
// `view` when given. Returns the exit status after printing any failure; 130 when
// interrupted.
int save_file(const cli_opts &o, session_ref ss, int h, int64_t size, const std::string &rel,
              const std::string &dest, download_view *view);
