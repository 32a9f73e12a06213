// How tests start programs built for the target (kvnfs, kvrelay): directly, or in a cross
// build through the emulator the build names (KV_EMULATOR: its command line, words
// separated by '|'), since the build host cannot run them itself.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kvtarget {

// The words that start `program`: the emulator's first, when there is one.
inline std::vector<std::string> command(const std::string &program) {
  std::vector<std::string> words;
#ifdef KV_EMULATOR
  std::string_view emulator = KV_EMULATOR;
  for (size_t start = 0; start <= emulator.size();) {
    size_t bar = emulator.find('|', start);
    if (bar == std::string_view::npos) bar = emulator.size();
    words.emplace_back(emulator.substr(start, bar - start));
    start = bar + 1;
  }
#endif
  words.push_back(program);
  return words;
}

// The same as one string for a shell (popen, system), each word quoted.
inline std::string shell_command(const std::string &program) {
  std::string line;
  for (const std::string &w : command(program)) {
    if (!line.empty()) line += ' ';
    line += '\'';
    for (char c : w) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += '\'';
  }
  return line;
}

} // namespace kvtarget
