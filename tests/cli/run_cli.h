// Runs the kvnfs binary with arguments and captures its output and exit status.
#pragma once

#include <string>
#include <vector>

struct cli_result {
  int status = -1; // exit status, or -1 when the process did not exit normally
  std::string out;
  std::string err;
};

cli_result run_cli(const std::vector<std::string> &args, const std::string &cwd = "");

// Replaces the calling (forked) process with kvnfs and `args`, started through the
// emulator in a cross build. Exits with 127 when kvnfs cannot be started.
[[noreturn]] void exec_cli(const std::vector<std::string> &args);

std::string read_file(const std::string &path);
// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX, as locators write path segments.
std::string percent_encode(const std::string &s);
// The lines of a text, each without its newline.
std::vector<std::string> text_lines(const std::string &text);
// Byte `off` of a sized file without text in the simulated server.
unsigned char sim_byte(unsigned long long fileid, unsigned long long off);
