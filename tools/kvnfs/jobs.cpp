// The commands that run several threads on one session of their own: get --jobs, which
// downloads many files of one export at once, and ls -R, which lists a tree with several
// threads and prints it in the order of a one-thread recursive listing.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <yyjson.h>

#include "commands.h"
#include "kvnfsc.h"

namespace {

struct session_owner {
  kvnfsc_session *s = kvnfsc_session_new();
  ~session_owner() { kvnfsc_session_free(s); }
};

// Runs `work(thread index)` on `threads` threads and waits for them all.
template <typename Work> void run_threads(int threads, Work work) {
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(threads));
  for (int t = 0; t < threads; t++)
    pool.emplace_back(work, t);
  for (auto &th : pool)
    th.join();
}

// `name` cut or padded with spaces to `cols` columns (a UTF-8 sequence is one column).
std::string label_of(const std::string &name, int cols) {
  std::string out;
  int used = 0;
  for (size_t i = 0; i < name.size(); i++) {
    const bool starts = (static_cast<unsigned char>(name[i]) & 0xC0) != 0x80;
    if (starts && used == cols) break;
    used += starts ? 1 : 0;
    out += name[i];
  }
  return out + std::string(static_cast<size_t>(cols - used) + 2, ' ');
}

int columns_of(const std::string &s) {
  int n = 0;
  for (unsigned char c : s)
    n += (c & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

// One download of get --jobs.
struct download {
  std::string arg;  // the URL as given
  std::string path; // the URL's path
  std::string rel;  // below the export
  std::string dest;
  int status = EXIT_OK;
  std::string messages; // its failure lines
};

// A download's row of the progress board.
struct board_row : download_view {
  progress_board *board;
  int row;
  std::string label;
  session_ref ss;
  std::string last;
  board_row(progress_board *b, const std::string &l, session_ref s)
      : board(b), row(b->add(l + "starting")), label(l), ss(s) {}
  void update(int64_t done, int64_t total, double seconds, int h) override {
    last = progress_line(done, total, seconds, reconnect_count(ss), buffer_of(ss, h));
    board->set(row, label + last);
  }
  void end() override {}
  void finish(bool ok) {
    board->set(row, label + (ok ? last : last.empty() ? "failed" : last + " failed"), true);
  }
};

// Opens and saves one file; its failure lines go to d->messages.
void run_download(const cli_opts &o, session_ref ss, download *d, progress_board *board,
                  int label_cols) {
  capture_messages(&d->messages);
  std::unique_ptr<board_row> row;
  if (board) row = std::make_unique<board_row>(board, label_of(base_name(d->dest), label_cols), ss);
  const int h = ss.open(d->rel.c_str());
  const int64_t size = h < 0 ? h : ss.size(h);
  if (size < 0)
    d->status = fail("opening " + d->path, static_cast<int>(size), ss);
  else
    d->status = save_file(o, ss, h, size, d->rel, d->dest, row.get());
  if (h >= 0) ss.close(h);
  if (row) row->finish(d->status == EXIT_OK);
  capture_messages(nullptr);
}

// Every URL on the first one's server, with its credentials, ports, charset and NFS
// version: one
// session serves them all. Returns EXIT_OK or a usage failure naming the URL.
int check_same_server(const std::vector<nfs_url> &urls, const std::vector<std::string> &args) {
  const nfs_url &a = urls[0];
  for (size_t i = 1; i < urls.size(); i++) {
    const nfs_url &b = urls[i];
    if (b.host != a.host || b.uid != a.uid || b.gid != a.gid || b.mountport != a.mountport ||
        b.nfsport != a.nfsport || b.charset != a.charset || b.vers != a.vers)
      return fail_msg(args[i] + ": not on the server of " + args[0] +
                          " (get --jobs downloads from one server, with one set of credentials)",
                      EXIT_USAGE);
  }
  return EXIT_OK;
}

// Each URL in the export the session mounted for the first, with a file name of its own;
// the downloads in command-line order go to `plan`. Returns EXIT_OK or a usage failure
// naming the URL.
int plan_downloads(const cli_opts &o, const std::vector<nfs_url> &urls,
                   const std::vector<std::string> &args, const mounted_export &mx,
                   std::vector<download> *plan) {
  std::map<std::string, size_t> by_dest;
  for (size_t i = 0; i < urls.size(); i++) {
    download d;
    d.arg = args[i];
    d.path = urls[i].path;
    std::string exp;
    if (!pick_export(mx.all, urls[i].path, &exp, &d.rel) || exp != mx.path)
      return fail_msg(args[i] + ": not in the export " + mx.path + " of " + args[0] +
                          " (get --jobs downloads from one export)",
                      EXIT_USAGE);
    const std::string name = base_name(d.rel);
    if (name.empty()) return fail_msg(args[i] + ": no file name to save to", EXIT_USAGE);
    d.dest = o.out_dir.empty() ? name : o.out_dir + "/" + name;
    if (auto [at, fresh] = by_dest.emplace(name, i); !fresh)
      return fail_msg(args[at->second] + " and " + args[i] + " would both be saved as " + name,
                      EXIT_USAGE);
    plan->push_back(std::move(d));
  }
  return EXIT_OK;
}

} // namespace

int cmd_get_jobs(const cli_opts &o, const std::vector<nfs_url> &urls,
                 const std::vector<std::string> &args) {
  if (int st = check_same_server(urls, args); st != EXIT_OK) return st;
  struct stat dir {};
  if (!o.out_dir.empty() && (stat(o.out_dir.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)))
    return fail_msg(o.out_dir + ": no such folder", EXIT_FAIL);
  session_owner owner;
  if (!owner.s) return fail_msg("out of memory", EXIT_FAIL);
  const session_ref ss{owner.s};
  std::string rel;
  mounted_export mx;
  if (int st = connect_url(o, urls[0], true, &rel, ss, &mx); st != EXIT_OK) return st;
  std::vector<download> plan;
  if (int st = plan_downloads(o, urls, args, mx, &plan); st != EXIT_OK) return st;

  catch_interrupts(ss);
  const bool tty = isatty(STDERR_FILENO);
  progress_board board;
  int label_cols = 0;
  for (const auto &d : plan)
    label_cols = std::max(label_cols, columns_of(base_name(d.dest)));
  label_cols = std::min(label_cols, 30);
  std::atomic<size_t> next{0};
  run_threads(std::min<int>(o.jobs, static_cast<int>(plan.size())), [&](int) {
    for (size_t i; !interrupted() && (i = next++) < plan.size();)
      run_download(o, ss, &plan[i], tty ? &board : nullptr, label_cols);
  });

  // Failures in the order of the command line, each line naming its URL.
  int status = EXIT_OK;
  size_t failed = 0, started = std::min(next.load(), plan.size());
  for (size_t i = 0; i < started; i++) {
    const download &d = plan[i];
    if (d.status == EXIT_OK) continue;
    failed++;
    if (status == EXIT_OK) status = d.status;
    for (size_t at = 0, nl; (nl = d.messages.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string line = d.messages.substr(at, nl - at);
      if (line.rfind("kvnfs: ", 0) == 0) line.erase(0, 7);
      fprintf(stderr, "kvnfs: %s: %s\n", d.arg.c_str(), line.c_str());
    }
  }
  if (interrupted()) {
    fprintf(stderr, "kvnfs: interrupted; %zu of %zu downloads not started\n", plan.size() - started,
            plan.size());
    return 130;
  }
  if (failed) {
    fprintf(stderr, "kvnfs: %zu of %zu downloads failed\n", failed, plan.size());
    return status;
  }
  if (tty) fprintf(stderr, "saved %zu files\n", plan.size());
  return EXIT_OK;
}

namespace {

// One folder of ls -R: what its listing prints, or its failure, and its subfolders.
struct folder {
  std::string shown; // the folder's path on the server, as its heading shows it
  int status = EXIT_OK;
  std::string text;                    // its entries' lines, or its listing document with --json
  std::string messages;                // its failure line
  std::vector<std::string> subfolders; // below the export, in listing order
};

folder list_folder(const cli_opts &o, session_ref ss, const std::string &rel,
                   const std::string &shown) {
  folder f;
  f.shown = shown;
  const int n = ss.list(rel.c_str());
  if (n < 0) {
    capture_messages(&f.messages);
    f.status = fail("listing " + shown, n, ss);
    capture_messages(nullptr);
    return f;
  }
  f.text = o.json ? std::string(ss.list_json()) : listing_text(ss, n, o.long_list);
  // Into real folders only: a symbolic link to a folder may lead back up the tree.
  for (int i = 0; i < n; i++) {
    const char *js = ss.item_json(i);
    yyjson_doc *d = yyjson_read(js, strlen(js), 0);
    yyjson_val *item = d ? yyjson_doc_get_root(d) : nullptr;
    const char *kind = yyjson_get_str(yyjson_obj_get(item, "kind"));
    const char *name = yyjson_get_str(yyjson_obj_get(item, "name"));
    if (kind && name && !strcmp(kind, "folder"))
      f.subfolders.push_back(rel.empty() ? name : rel + "/" + name);
    yyjson_doc_free(d);
  }
  return f;
}

} // namespace

int cmd_ls_tree(const cli_opts &o, const nfs_url &u) {
  session_owner owner;
  if (!owner.s) return fail_msg("out of memory", EXIT_FAIL);
  const session_ref ss{owner.s};
  std::string top;
  if (int st = connect_url(o, u, true, &top, ss); st != EXIT_OK) return st;
  std::string shown_top = u.path;
  while (shown_top.size() > 1 && shown_top.back() == '/')
    shown_top.pop_back();
  auto shown_of = [&](const std::string &rel) {
    if (rel.size() == top.size()) return shown_top;
    return (shown_top == "/" ? "" : shown_top) + "/" + rel.substr(top.empty() ? 0 : top.size() + 1);
  };

  // Folders wait in `waiting`, taken from its end: each folder's subfolders go there in
  // reverse, so the threads list the tree roughly in the order it is printed and the
  // printing (on this thread) rarely waits. `pending` counts the folders waiting or being
  // listed; the threads end when it reaches 0. A result is kept until it is printed.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> waiting{top};
  size_t pending = 1;
  std::map<std::string, folder> done;
  auto lister = [&] {
    std::unique_lock<std::mutex> lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return !waiting.empty() || pending == 0; });
      if (waiting.empty()) return;
      std::string rel = std::move(waiting.back());
      waiting.pop_back();
      lock.unlock();
      folder f = list_folder(o, ss, rel, shown_of(rel));
      lock.lock();
      waiting.insert(waiting.end(), f.subfolders.rbegin(), f.subfolders.rend());
      pending += f.subfolders.size();
      pending--;
      done.emplace(rel, std::move(f));
      cv.notify_all();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(static_cast<size_t>(o.jobs));
  for (int t = 0; t < o.jobs; t++)
    pool.emplace_back(lister);

  // Printed depth first, each folder before its subfolders, these in listing order.
  int status = EXIT_OK;
  bool printed = false;
  std::vector<std::string> order{top};
  while (!order.empty()) {
    folder f;
    {
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return done.count(order.back()) > 0; });
      auto at = done.find(order.back());
      f = std::move(at->second);
      done.erase(at);
    }
    order.pop_back();
    order.insert(order.end(), f.subfolders.rbegin(), f.subfolders.rend());
    if (f.status != EXIT_OK) {
      fflush(stdout);
      fputs(f.messages.c_str(), stderr);
      if (status == EXIT_OK) status = f.status;
      continue;
    }
    if (o.json)
      printf("%s%s", printed ? "," : "[", f.text.c_str());
    else
      printf("%s%s:\n%s", printed ? "\n" : "", f.shown.c_str(), f.text.c_str());
    printed = true;
  }
  for (auto &th : pool)
    th.join();
  // When the folder asked for failed, its failure is all there is, as with ls.
  if (o.json && printed) fputs("]\n", stdout);
  fflush(stdout);
  return status;
}
