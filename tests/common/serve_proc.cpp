// A `kvnfs serve` child process for tests: fork and exec with pipes, banner parsing,
// and a stop by pid that never leaves the child behind.
#include "common/serve_proc.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>

#include "common/target_cmd.h"

namespace {

int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The port after "WHAT: ADDR:" on a banner line, 0 when the line is absent or says none.
int banner_port(const std::string &text, const std::string &what) {
  // The leading newline makes the name match only at the start of a line; the banner's very first
  // line has none before it, so it is tried separately at offset 0.
  size_t at = text.find("\n" + what + ": ");
  if (at == std::string::npos && text.rfind(what + ": ", 0) == 0) at = 0;
  else if (at != std::string::npos) at++;
  if (at == std::string::npos) return 0;
  size_t end = text.find(' ', at + what.size() + 2);
  std::string addr = text.substr(at + what.size() + 2, end - (at + what.size() + 2));
  size_t colon = addr.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(addr.c_str() + colon + 1);
}

} // namespace

std::vector<std::string> kvnfs_command() {
  return kvtarget::command(KVNFS_BIN);
}

std::string kvnfs_shell_command() {
  return kvtarget::shell_command(KVNFS_BIN);
}

// Appends at most one chunk to `seen`. False covers a timeout, end of file and an error alike, so
// callers cannot tell a silent child from one that has exited.
bool serve_proc::read_some(int ms) {
  pollfd p{out, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  char buf[4096];
  ssize_t k = read(out, buf, sizeof buf);
  if (k <= 0) return false;
  seen.append(buf, static_cast<size_t>(k));
  return true;
}

bool serve_proc::launch(const std::vector<std::string> &argv, const std::string &ready,
                        int timeout_ms) {
  int pin[2], pout[2];
  if (pipe(pin) != 0) return false;
  if (pipe(pout) != 0) {
    close(pin[0]);
    close(pin[1]);
    return false;
  }
  // The pointers borrow the strings of argv. They are collected before fork so that the child has
  // nothing left to allocate.
  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  pid = fork();
  if (pid == 0) {
    // A test that dies must not leave its server running (in a namespace nobody sees).
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    dup2(pin[0], 0);
    dup2(pout[1], 1);
    dup2(pout[1], 2);
    // The child must not keep pin[1], or it would never see end of file on its own input once the
    // parent closes `in`.
    close(pin[0]);
    close(pin[1]);
    close(pout[0]);
    close(pout[1]);
    execvp(args[0], args.data());
    // Skips the exit handlers and stdio buffers copied from the test process; 127 is the shell's
    // status for a command that cannot be run.
    _exit(127);
  }
  // With the parent's copy of pout[1] still open, reading `out` would never reach end of file
  // after the child exits.
  close(pin[0]);
  close(pout[1]);
  in = pin[1];
  out = pout[0];
  // Keeps programs started later from inheriting the pipes and holding this child's input open.
  fcntl(in, F_SETFD, FD_CLOEXEC);
  fcntl(out, F_SETFD, FD_CLOEXEC);
  // Tested only after `in` and `out` are set, so stop() closes them after a failed fork too.
  if (pid < 0) return false;
  int64_t deadline = now_ms() + timeout_ms;
  while (seen.find(ready) == std::string::npos) {
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0 || !read_some(left)) return false;
  }
  // Whatever has been read by now counts as banner; wait_for looks only at what follows.
  scanned_ = seen.size();
  return true;
}

bool serve_proc::start(const std::vector<std::string> &argv, int timeout_ms) {
  if (!launch(argv, "fault switches:", timeout_ms)) return false;
  size_t pos = 0;
  for (size_t nl; (nl = seen.find('\n', pos)) != std::string::npos; pos = nl + 1)
    if (seen.compare(pos, 6, "nfs://") == 0) urls.push_back(seen.substr(pos, nl - pos));
  pmap_port = banner_port(seen, "portmapper");
  mount_port = banner_port(seen, "MOUNT v3");
  nfs_port = banner_port(seen, "NFS v3");
  if (nfs_port == 0) nfs_port = banner_port(seen, "NFS v4.0");
  // A v4-only server has no MOUNT service to announce.
  bool v4_only = banner_port(seen, "NFS v3") == 0;
  return (mount_port || v4_only) && nfs_port && !urls.empty();
}

// Each complete line is looked at once, matching or not, so a later call continues behind it. A
// partial line stays unscanned until its newline arrives.
std::string serve_proc::wait_for(const std::string &text, int timeout_ms) {
  int64_t deadline = now_ms() + timeout_ms;
  for (;;) {
    size_t nl;
    while ((nl = seen.find('\n', scanned_)) != std::string::npos) {
      std::string line = seen.substr(scanned_, nl - scanned_);
      scanned_ = nl + 1;
      if (line.find(text) != std::string::npos) return line;
    }
    int left = static_cast<int>(deadline - now_ms());
    if (left <= 0 || !read_some(left)) return "";
  }
}

bool serve_proc::send_line(const std::string &line) {
  std::string l = line + "\n";
  return in >= 0 && write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
}

int serve_proc::stop(int sig) {
  int status = -1;
  if (pid > 0) {
    kill(pid, sig);
    int st = 0;
    int64_t deadline = now_ms() + 10000;
    pid_t got = 0;
    while ((got = waitpid(pid, &st, WNOHANG)) == 0 && now_ms() < deadline) {
      // Draining goes on while waiting, because a child blocked on a full pipe could not exit. The
      // sleep prevents a busy loop once the output is at end of file.
      if (out >= 0 && !read_some(50)) usleep(10000);
    }
    if (got == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    } else if (got == pid && WIFEXITED(st)) {
      status = WEXITSTATUS(st);
    }
    // Collects what the child wrote just before it ended, so `seen` is complete for the caller.
    while (out >= 0 && read_some(0)) {
    }
    pid = -1;
  }
  if (in >= 0) close(in);
  if (out >= 0) close(out);
  in = out = -1;
  return status;
}
