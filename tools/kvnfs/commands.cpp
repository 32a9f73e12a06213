// The kvnfs commands: exports, ls, stat, cat, get, readlink, fsinfo, selftest and bench.
#include "commands.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <yyjson.h>

#include "kvnfsc.h"
#include "partial.h"

namespace {

// Each command except the selftest connects first, then asks the library, prints text or the
// library's JSON and returns an exit status. The commands that move file bytes share one loop,
// read_range, which hands chunks to a callback that writes to standard output, saves to disk or
// only counts. Helpers that take a session also serve the threaded commands, which run several
// threads on one session; the commands here use the default session. A signal only sets two flags:
// the read loop polls one, the library's waits the other, and save_file turns the result into
// status 130.
constexpr int kChunk = 1 << 20;
// Set by the interrupt handler, read by every downloading thread: a lock-free atomic, which
// a signal handler may store to and other threads may read without a race.
std::atomic<bool> g_interrupted{false};
// Stops the build on a platform where the flag would need a lock, which a signal handler must not
// take.
static_assert(std::atomic<bool>::is_always_lock_free);
volatile int g_cancel = 0; // the library's cancel flag: an interrupt also ends its waits

// The steady clock does not jump when the system time is set. Its starting point is arbitrary, so
// only the difference of two calls means anything.
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Owns a parsed document for one scope. Strings and values taken from it point into the document
// and end with it, and the destructor frees it, so an instance must not be copied. Text that does
// not parse leaves `doc` null; get() then returns null, which the yyjson getters turn into 0,
// false or null.
struct json_doc {
  yyjson_doc *doc;
  explicit json_doc(const char *s) : doc(yyjson_read(s, strlen(s), 0)) {}
  ~json_doc() { yyjson_doc_free(doc); }
  yyjson_val *get(const char *key) const {
    return doc ? yyjson_obj_get(yyjson_doc_get_root(doc), key) : nullptr;
  }
};

// Gives printf a string even when the value is missing or not a string. The pointer belongs to the
// value's document.
const char *text_of(yyjson_val *v) {
  const char *s = yyjson_get_str(v);
  return s ? s : "";
}

// Builds the ten characters `ls -l` shows: a folder with mode 0755 gives "drwxr-xr-x". An unknown
// or missing kind gets "-", like a plain file.
std::string mode_string(yyjson_val *item) {
  const char *kind = yyjson_get_str(yyjson_obj_get(item, "kind"));
  unsigned mode = static_cast<unsigned>(yyjson_get_uint(yyjson_obj_get(item, "mode")));
  char t = '-';
  if (kind && !strcmp(kind, "folder")) t = 'd';
  else if (kind && !strcmp(kind, "symlink")) t = 'l';
  else if (kind && !strcmp(kind, "block")) t = 'b';
  else if (kind && !strcmp(kind, "char")) t = 'c';
  else if (kind && !strcmp(kind, "socket")) t = 's';
  else if (kind && !strcmp(kind, "fifo")) t = 'p';
  std::string s(1, t);
  const char *rwx = "rwxrwxrwx";
  // Walks the nine permission bits from 0400 down to 0001. For 0644 the bits 0400, 0200, 0040 and
  // 0004 are set, giving "rw-r--r--"; bits above 0777 are not shown.
  for (int i = 0; i < 9; i++) s += (mode & (0400u >> i)) ? rwx[i] : '-';
  return s;
}

// Formats in UTC whatever the local time zone, dropping the seconds: 1199145600000 gives
// "2008-01-01 00:00". gmtime_r fills a local struct, so several listing threads can format at
// once.
std::string time_string(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tmv;
  gmtime_r(&t, &tmv);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tmv);
  return buf;
}

// An entry's line of a listing: its name (folders with a "/"), and with `long_list` its
// mode, size and modification time before it.
std::string entry_line(yyjson_val *item, bool long_list) {
  const char *name = yyjson_get_str(yyjson_obj_get(item, "name"));
  bool folder = yyjson_get_bool(yyjson_obj_get(item, "folder"));
  std::string shown = std::string(name ? name : "") + (folder ? "/" : "");
  if (!long_list) return shown + "\n";
  int64_t size = yyjson_get_sint(yyjson_obj_get(item, "size"));
  int64_t mtime = yyjson_get_sint(yyjson_obj_get(item, "mtime_ms"));
  std::string sz = folder ? "-" : std::to_string(size);
  // Only the fixed columns go through the buffer: 10 characters of mode, a size of at least 12 and
  // a 16-character date. The name is appended as a string below, so a long one is not cut.
  char head[96];
  snprintf(head, sizeof head, "%s %12s %s ", mode_string(item).c_str(), sz.c_str(),
           time_string(mtime).c_str());
  return head + shown + "\n";
}

// Reads [off, off+len) of the open file `h` of `ss` in chunks and hands each to `sink`.
template <typename Sink>
int read_range(session_ref ss, int h, int64_t off, int64_t len, Sink sink) {
  std::vector<unsigned char> buf(kChunk);
  int64_t end = off + len;
  while (off < end && !g_interrupted) {
    // The last chunk is cut to what remains: 2,500,000 bytes are asked for as 1,048,576, 1,048,576
    // and 402,848 when each read is filled.
    int want = static_cast<int>(std::min<int64_t>(kChunk, end - off));
    int n = ss.read_at(h, off, buf.data(), want);
    if (n < 0) return fail("reading", n, ss);
    // A read of 0 bytes ends the loop with EXIT_OK. A caller that needs the whole range has to
    // compare the count itself, as save_file does.
    if (n == 0) break;
    int st = sink(buf.data(), n);
    if (st != EXIT_OK) return st;
    // Advances by what was read, not by what was asked for, so a short read is followed by one for
    // the rest.
    off += n;
  }
  // An interrupt can end the loop without any failed read, so it is reported here without a
  // message; save_file adds one.
  return g_interrupted ? EXIT_FAIL : EXIT_OK;
}

// Connects, mounts the URL's export and opens the file the URL names.
int open_url(const cli_opts &o, const nfs_url &u, int *h, int64_t *size, std::string *rel) {
  int st = connect_url(o, u, true, rel);
  if (st != EXIT_OK) return st;
  *h = kvnfsc_open(rel->c_str());
  if (*h < 0) return fail("opening " + u.path, *h);
  *size = kvnfsc_size(*h);
  // On success the caller owns the handle and has to close it; the failure returns above leave
  // nothing open.
  return EXIT_OK;
}

void on_signal(int) {
  // The handler may run between a failed system call and the code that looks at its errno, so the
  // value is put back before returning.
  const int saved = errno;
  g_interrupted.store(true);
  __atomic_store_n(&g_cancel, 1, __ATOMIC_SEQ_CST);
  errno = saved;
}

// The single download's line, redrawn in place.
struct terminal_line : download_view {
  session_ref ss;
  explicit terminal_line(session_ref s) : ss(s) {}
  void update(int64_t done, int64_t total, double seconds, int h) override {
    // Each redraw fetches and parses two statistics documents, a cost save_file bounds by limiting
    // how often it calls update.
    progress_update(done, total, seconds, reconnect_count(ss), buffer_of(ss, h));
  }
  void end() override { progress_finish(); }
};

} // namespace

std::string listing_text(session_ref ss, int n, bool long_list) {
  std::string text;
  for (int i = 0; i < n; i++) {
    // An entry whose JSON does not parse is left out of the text, and the rest are still listed.
    json_doc d(ss.item_json(i));
    if (d.doc) text += entry_line(yyjson_doc_get_root(d.doc), long_list);
  }
  int hidden = ss.list_hidden_count();
  if (long_list && hidden > 0)
    text += "(" + std::to_string(hidden) + " hidden; --all shows them)\n";
  return text;
}

void catch_interrupts(session_ref ss) {
  // The zeroed struct leaves SA_RESTART off, so a blocked system call returns EINTR instead of
  // carrying on; the write loop in save_file retries on that. The flag handed over below reaches
  // only the waits of `ss`, while g_interrupted stops read_range for every session.
  struct sigaction sa {};
  sa.sa_handler = on_signal;
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
  ss.set_cancel(&g_cancel);
}

bool interrupted() {
  return g_interrupted.load();
}

int64_t reconnect_count(session_ref ss) {
  json_doc d(ss.stats_json());
  return yyjson_get_sint(d.get("reconnects"));
}

buffer_health buffer_of(session_ref ss, int h) {
  json_doc d(ss.file_stats_json(h));
  buffer_health b;
  b.readahead = yyjson_get_bool(d.get("readahead"));
  // Data already requested counts as ahead too: 6 held and 2 in flight give 8.
  b.ahead =
      static_cast<int64_t>(yyjson_get_uint(d.get("ahead")) + yyjson_get_uint(d.get("in_flight")));
  b.link_mbps = yyjson_get_real(d.get("link_mbps"));
  return b;
}

// "Movies/Sintel 2010.mp4" gives "Sintel 2010.mp4", and a path without a slash comes back whole.
// An empty path or one ending in "/" gives "", which callers must refuse as a file name.
std::string base_name(const std::string &rel) {
  size_t slash = rel.find_last_of('/');
  return slash == std::string::npos ? rel : rel.substr(slash + 1);
}

// The local descriptor is opened and closed here, but `h` stays the caller's to close. `view` may
// be null, and nothing is drawn then.
int save_file(const cli_opts &o, session_ref ss, int h, int64_t size, const std::string &rel,
              const std::string &dest, download_view *view) {
  // The bytes go to DEST.part, which becomes DEST only when complete: a failed or
  // interrupted download never leaves a truncated file under the final name, and
  // --continue picks the .part up again while the remote file is unchanged.
  part_record remote{size, -1};
  {
    json_doc d(ss.stat_json(rel.c_str()));
    // The time stays -1 when the server's answer has no integer for it.
    if (yyjson_val *m = d.get("mtime_ms"); m && yyjson_is_int(m))
      remote.mtime_ms = yyjson_get_sint(m);
  }
  int64_t start = 0;
  int fd = open_part(dest, remote, o.resume, &start);
  if (fd < 0)
    return fail_msg("cannot create " + part_path(dest) + ": " + strerror(errno), EXIT_FAIL);
  double t0 = now_s(), last = 0;
  int64_t done = start;
  // Starts where the kept part ends. With nothing left to fetch, as for an empty file, the loop
  // does not run and the file is completed straight away.
  int st = read_range(ss, h, start, size - start, [&](const unsigned char *p, int n) -> int {
    for (int off = 0; off < n;) {
      // write may take fewer bytes than offered, so the rest is offered again until the chunk is
      // stored.
      ssize_t w = write(fd, p + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail_msg("writing " + part_path(dest) + ": " + strerror(errno), EXIT_FAIL);
      off += static_cast<int>(w);
    }
    done += n;
    double t = now_s();
    // Redraws at most about ten times a second, but always for the last chunk so the line ends on
    // the full count.
    if (view && (t - last > 0.1 || done == size)) {
      // Counts only this run's bytes, so the speed is not inflated by a resumed part: with 4 MB of
      // 10 MB kept, the view counts up to 6 MB.
      view->update(done - start, size - start, t - t0, h);
      last = t;
    }
    return EXIT_OK;
  });
  if (view) view->end();
  // Some file systems report a failed write only at close, so its result counts too. An earlier
  // failure keeps its own status.
  if (close(fd) != 0 && st == EXIT_OK)
    st = fail_msg("writing " + part_path(dest) + " failed", EXIT_FAIL);
  if (st == EXIT_OK && done != size)
    st = fail_msg("short download: " + std::to_string(done) + " of " + std::to_string(size) +
                      " bytes",
                  EXIT_PROTOCOL);
  // Comes after the close and the length check, because this step puts the file under its final
  // name.
  if (st == EXIT_OK && !finish_part(dest))
    st = fail_msg("cannot rename to " + dest + ": " + strerror(errno), EXIT_FAIL);
  if (st == EXIT_OK) return EXIT_OK;
  fail_msg(std::string(g_interrupted ? "interrupted; " : "") + std::to_string(done) + " of " +
               std::to_string(size) + " bytes kept in " + part_path(dest) +
               " ('kvnfs get --continue' resumes)",
           st);
  // 130 is the shell's convention for SIGINT, 128 + 2; SIGTERM gives the same status here.
  return g_interrupted ? 130 : st;
}

int cmd_exports(const cli_opts &o, const nfs_url &u) {
  int st = connect_url(o, u, false, nullptr);
  if (st != EXIT_OK) return st;
  int n = kvnfsc_exports();
  if (n < 0) return fail("listing the exports", n);
  if (o.json) {
    std::string out = "[";
    // Each export is a JSON document of its own, so the array is put together here; a server
    // without exports prints "[]".
    for (int i = 0; i < n; i++) out += (i ? "," : "") + std::string(kvnfsc_export_json(i));
    printf("%s]\n", out.c_str());
    return EXIT_OK;
  }
  for (int i = 0; i < n; i++) {
    json_doc d(kvnfsc_export_json(i));
    const char *path = yyjson_get_str(d.get("path"));
    std::string groups;
    yyjson_val *g, *arr = d.get("groups");
    size_t idx, max;
    yyjson_arr_foreach(arr, idx, max, g) {
      groups += (idx ? "," : "") + std::string(yyjson_get_str(g) ? yyjson_get_str(g) : "");
    }
    printf("%s%s%s\n", path ? path : "", groups.empty() ? "" : "  ", groups.c_str());
  }
  return EXIT_OK;
}

int cmd_ls(const cli_opts &o, const nfs_url &u) {
  std::string rel;
  int st = connect_url(o, u, true, &rel);
  if (st != EXIT_OK) return st;
  // Taken after connecting, so the verbose count covers the listing alone.
  const int64_t rpcs = kvnfsc_rpc_count();
  int n = kvnfsc_list(rel.c_str());
  if (n < 0) return fail("listing " + u.path, n);
  if (o.verbose)
    fprintf(stderr, "kvnfs: listed %s in %lld RPCs\n", u.path.c_str(),
            static_cast<long long>(kvnfsc_rpc_count() - rpcs));
  if (o.json) {
    printf("%s\n", kvnfsc_list_json());
    charset_hint(o, u, n);
    return EXIT_OK;
  }
  fputs(listing_text({}, n, o.long_list).c_str(), stdout);
  charset_hint(o, u, n);
  return EXIT_OK;
}

int cmd_stat(const cli_opts &o, const nfs_url &u) {
  std::string rel;
  int st = connect_url(o, u, true, &rel);
  if (st != EXIT_OK) return st;
  const char *js = kvnfsc_stat_json(rel.c_str());
  // An empty string marks the failure, and the reason has to be fetched separately.
  if (!*js) return fail("stat " + u.path, kvnfsc_last_code());
  if (o.json) {
    printf("%s\n", js);
    return EXIT_OK;
  }
  json_doc d(js);
  yyjson_val *root = yyjson_doc_get_root(d.doc);
  const char *name = yyjson_get_str(d.get("name"));
  printf("name:     %s\n", name && *name ? name : "/");
  printf("path:     /%s\n", text_of(d.get("path")));
  printf("kind:     %s\n", text_of(d.get("kind")));
  printf("size:     %lld\n", static_cast<long long>(yyjson_get_sint(d.get("size"))));
  printf("mode:     %s (%04llo)\n", mode_string(root).c_str(),
         static_cast<unsigned long long>(yyjson_get_uint(d.get("mode"))));
  printf("modified: %s UTC\n", time_string(yyjson_get_sint(d.get("mtime_ms"))).c_str());
  printf("fileid:   %llu\n", static_cast<unsigned long long>(yyjson_get_uint(d.get("fileid"))));
  printf("hidden:   %s\n", yyjson_get_bool(d.get("hidden")) ? "yes" : "no");
  return EXIT_OK;
}

int cmd_cat(const cli_opts &o, const nfs_url &u) {
  std::string rel;
  int h = -1;
  int64_t size = 0;
  int st = open_url(o, u, &h, &size, &rel);
  if (st != EXIT_OK) return st;
  // With an offset and no length given, the range runs past the end of the file; the read of 0
  // bytes ends it.
  int64_t len = o.length >= 0 ? o.length : size;
  st = read_range({}, h, o.offset, len, [](const unsigned char *p, int n) -> int {
    return fwrite(p, 1, static_cast<size_t>(n), stdout) == static_cast<size_t>(n)
               ? EXIT_OK
               : fail_msg("writing to standard output failed", EXIT_FAIL);
  });
  kvnfsc_close(h);
  // Buffered bytes may fail only when flushed, for example on a full disk, so the flush decides
  // the status as well.
  if (fflush(stdout) != 0 && st == EXIT_OK) st = fail_msg("writing to standard output failed", EXIT_FAIL);
  return st;
}

int cmd_get(const cli_opts &o, const nfs_url &u, const std::string &dest_arg) {
  std::string rel;
  int h = -1;
  int64_t size = 0;
  int st = open_url(o, u, &h, &size, &rel);
  if (st != EXIT_OK) return st;
  std::string dest = dest_arg.empty() ? base_name(rel) : dest_arg;
  // Happens when the URL names the root of an export, which leaves no path below it.
  if (dest.empty()) {
    kvnfsc_close(h);
    return fail_msg("no file name to save to", EXIT_USAGE);
  }
  // The output folder applies only to a name taken from the URL; a destination given by the caller
  // is used as it stands.
  if (dest_arg.empty() && !o.out_dir.empty()) dest = o.out_dir + "/" + dest;
  // The handlers come first: once DEST.part exists, an interrupt ends the download with
  // status 130 and the file kept (an interrupt in between ended kvnfs outright).
  catch_interrupts({});
  bool tty = isatty(STDERR_FILENO);
  terminal_line line{{}};
  st = save_file(o, {}, h, size, rel, dest, tty ? &line : nullptr);
  kvnfsc_close(h);
  if (st != EXIT_OK || !tty) return st;
  fprintf(stderr, "saved %s (%lld bytes)\n", dest.c_str(), static_cast<long long>(size));
  return EXIT_OK;
}

int cmd_readlink(const cli_opts &o, const nfs_url &u) {
  std::string rel;
  int st = connect_url(o, u, true, &rel);
  if (st != EXIT_OK) return st;
  const char *t = kvnfsc_readlink(rel.c_str());
  if (!*t) return fail("readlink " + u.path, kvnfsc_last_code());
  printf("%s\n", t);
  return EXIT_OK;
}

int cmd_fsinfo(const cli_opts &o, const nfs_url &u) {
  std::string rel;
  int st = connect_url(o, u, true, &rel);
  if (st != EXIT_OK) return st;
  const char *js = kvnfsc_fsinfo_json();
  if (!*js) return fail("fsinfo", kvnfsc_last_code());
  if (o.json) {
    printf("%s\n", js);
    return EXIT_OK;
  }
  json_doc d(js);
  yyjson_val *k, *v;
  yyjson_obj_iter it = yyjson_obj_iter_with(yyjson_doc_get_root(d.doc));
  while ((k = yyjson_obj_iter_next(&it))) {
    v = yyjson_obj_iter_get_val(k);
    // yyjson_is_int is true for unsigned values too, so the unsigned test comes first and large
    // values do not print as negative. Strings, reals and nested values are skipped.
    if (yyjson_is_uint(v)) printf("%-12s %llu\n", yyjson_get_str(k), static_cast<unsigned long long>(yyjson_get_uint(v)));
    else if (yyjson_is_int(v)) printf("%-12s %lld\n", yyjson_get_str(k), static_cast<long long>(yyjson_get_sint(v)));
    else if (yyjson_is_bool(v)) printf("%-12s %s\n", yyjson_get_str(k), yyjson_get_bool(v) ? "true" : "false");
  }
  return EXIT_OK;
}

int cmd_selftest() {
  int r = kvnfsc_xdr_selftest();
  if (r == 0) {
    // The 18 is fixed text, not a count from the library, so it has to follow any change in the
    // number of checks.
    printf("selftest: all 18 checks passed (library %s)\n", kvnfsc_version());
    return EXIT_OK;
  }
  printf("selftest: check %d failed\n", r);
  return EXIT_FAIL;
}

int cmd_bench(const cli_opts &o, const nfs_url &u) {
  std::string rel;
  int h = -1;
  int64_t size = 0;
  int st = open_url(o, u, &h, &size, &rel);
  if (st != EXIT_OK) return st;
  // Clamps the range to the file. With size 1000 and offset 900, a length of 500 becomes 100; an
  // offset of 1500 leaves 0 bytes.
  int64_t len = o.length >= 0 ? std::min(o.length, size - std::min(size, o.offset)) : size - std::min(size, o.offset);
  // Read after the open, so connecting and opening are not counted; the clock below starts late
  // for the same reason.
  int64_t rpc0 = kvnfsc_rpc_count(), done = 0;
  double t0 = now_s();
  st = read_range({}, h, o.offset, len, [&](const unsigned char *, int n) -> int {
    done += n;
    return EXIT_OK;
  });
  double secs = now_s() - t0;
  kvnfsc_close(h);
  if (st != EXIT_OK) return st;
  // MB means 10^6 bytes: 50,000,000 bytes in 0.5 s is 100.0 MB/s.
  printf("read %lld bytes in %.3f s: %.1f MB/s, %lld RPCs\n", static_cast<long long>(done), secs,
         secs > 0 ? static_cast<double>(done) / 1e6 / secs : 0.0,
         static_cast<long long>(kvnfsc_rpc_count() - rpc0));
  return EXIT_OK;
}
