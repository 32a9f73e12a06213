// A `kvnfs serve` process run by a test: started with pipes on its standard input and
// output, its banner read (URLs and ports), lines sent to it, and stopped by its pid.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct serve_proc {
  pid_t pid = -1;
  int in = -1;  // the child's standard input
  int out = -1; // the child's standard output and error, merged
  std::string seen; // everything read from `out` so far
  std::vector<std::string> urls;
  int pmap_port = 0; // 0 when the portmapper is not served
  int mount_port = 0;
  int nfs_port = 0;

  serve_proc() = default;
  serve_proc(const serve_proc &) = delete;
  serve_proc &operator=(const serve_proc &) = delete;
  ~serve_proc() { stop(); }

  // Runs argv (argv[0] is looked up in PATH unless it holds a slash) and reads its banner,
  // up to the line about fault switches. False when it exits or the banner does not come
  // within timeout_ms; `seen` then tells what it printed.
  bool start(const std::vector<std::string> &argv, int timeout_ms = 15000);
  // Runs argv and waits until its output holds `ready` (any program, no banner parsed).
  bool launch(const std::vector<std::string> &argv, const std::string &ready, int timeout_ms);
  // Waits for an output line that contains `text`; the line, or "" after timeout_ms.
  std::string wait_for(const std::string &text, int timeout_ms = 10000);
  bool send_line(const std::string &line);
  // Sends `sig`, waits up to 10 s (then SIGKILL) and returns the exit status, -1 when it
  // did not exit normally or was not running.
  int stop(int sig = 15);

private:
  size_t scanned_ = 0; // lines before this offset of `seen` were looked at by wait_for
  bool read_some(int ms);
};

// The words that start the kvnfs binary of this build tree (through the emulator in a
// cross build), as an argument vector and as a line for a shell.
std::vector<std::string> kvnfs_command();
std::string kvnfs_shell_command();
