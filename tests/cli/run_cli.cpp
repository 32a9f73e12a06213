// Spawns kvnfs with pipes on standard output and error (never a terminal, so no progress
// bar) and collects both streams and the exit status.
#include "cli/run_cli.h"

#include <cctype>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <sys/wait.h>
#include <unistd.h>

#include "common/target_cmd.h"

// Forks a child whose output streams feed two pipes, drains both in one poll loop so that neither
// can fill up and stall the child, then reaps it for the status. The child calls exec_cli once its
// streams and folder are set. The other functions are independent helpers that share no state.
cli_result run_cli(const std::vector<std::string> &args, const std::string &cwd) {
  cli_result r;
  int po[2], pe[2];
  if (pipe(po) != 0 || pipe(pe) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(po[1], 1);
    dup2(pe[1], 2);
    close(po[0]), close(pe[0]), close(po[1]), close(pe[1]);
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    exec_cli(args);
  }
  // While the parent held a write end, read would never report end of file.
  close(po[1]), close(pe[1]);
  pollfd fds[2] = {{po[0], POLLIN, 0}, {pe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[65536];
  while (open_fds > 0) {
    if (poll(fds, 2, 120000) <= 0) break;
    for (int i = 0; i < 2; i++) {
      // poll skips a negative fd; POLLHUP alone still needs a read to see end of file.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP))) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        fds[i].fd = -1;
        open_fds--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto &f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

std::string percent_encode(const std::string &s) {
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      // Byte E9 gives hex[14] and hex[9], so "%E9".
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::vector<std::string> text_lines(const std::string &text) {
  std::vector<std::string> out;
  size_t at = 0;
  // Text after the last newline is dropped: "a\nb" yields only "a".
  for (size_t nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    out.push_back(text.substr(at, nl - at));
  return out;
}

void exec_cli(const std::vector<std::string> &args) {
  std::vector<std::string> words = kvtarget::command(KVNFS_BIN);
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char *> argv;
  // These pointers alias the strings in words, which must stay unchanged until execvp.
  for (auto &w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  execvp(argv[0], argv.data());
  _exit(127);
}

std::string read_file(const std::string &path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

unsigned char sim_byte(unsigned long long fileid, unsigned long long off) {
  // The off / 256 term makes neighbouring 256-byte blocks differ: for fileid 1, offset 0 gives 31
  // and offset 256 gives 32.
  return static_cast<unsigned char>((7 * off + off / 256 + 31 * fileid) % 256);
}
