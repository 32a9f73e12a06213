// The download progress line: bytes, percent, MB/s and time left, what read-ahead holds
// ahead and the link's estimate, redrawn in place on a terminal; callers show it only when
// standard error is a terminal. Several downloads at once share a board of such lines.
#include <cstdio>
#include <string>
#include <sys/ioctl.h>
#include <unistd.h>

#include "cli.h"

std::string progress_line(int64_t done, int64_t total, double seconds, int64_t reconnects,
                          const buffer_health &buf) {
  double mb = static_cast<double>(done) / 1e6;
  double rate = seconds > 0 ? mb / seconds : 0;
  double pct = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100;
  int width = 30, filled = static_cast<int>(pct / 100 * width);
  char bar[64];
  for (int i = 0; i < width; i++)
    bar[i] = i < filled ? '#' : '.';
  bar[width] = '\0';
  double left = rate > 0 ? (static_cast<double>(total - done) / 1e6) / rate : 0;
  char text[256];
  snprintf(text, sizeof text, "[%s] %5.1f%%  %lld/%lld bytes  %.1f MB/s  %02d:%02d left ", bar, pct,
           static_cast<long long>(done), static_cast<long long>(total), rate,
           static_cast<int>(left) / 60, static_cast<int>(left) % 60);
  std::string line = text;
  if (buf.readahead) {
    snprintf(text, sizeof text, " ahead %.1f MB, link %.1f MB/s ",
             static_cast<double>(buf.ahead) / 1e6, buf.link_mbps);
    line += text;
  }
  if (reconnects > 0) line += " " + std::to_string(reconnects) + " reconnects ";
  return line;
}

void progress_update(int64_t done, int64_t total, double seconds, int64_t reconnects,
                     const buffer_health &buf) {
  fprintf(stderr, "\r%s", progress_line(done, total, seconds, reconnects, buf).c_str());
  fflush(stderr);
}

void progress_finish() {
  fputc('\n', stderr);
}

namespace {

// The first bytes of `s` that fill at most `cols` columns (a UTF-8 sequence is one).
std::string fit_columns(const std::string &s, int cols) {
  int used = 0;
  for (size_t i = 0; i < s.size(); i++) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (used == cols) return s.substr(0, i);
    used++;
  }
  return s;
}

} // namespace

int progress_board::add(const std::string &line) {
  std::lock_guard<std::mutex> lock(mu_);
  rows_.push_back({line, false});
  redraw();
  return static_cast<int>(rows_.size() - 1);
}

void progress_board::set(int row, const std::string &line, bool finished) {
  std::lock_guard<std::mutex> lock(mu_);
  rows_[static_cast<size_t>(row)] = {line, finished};
  redraw();
}

// Moves up to the first unsettled row and draws every row from there, each cut to the
// terminal's width so that none wraps (a wrapped row would throw the count of rows to go
// up off). Rows that finished in an unbroken run from the top settle: drawn once more
// and then left where they are, so a long batch scrolls by instead of filling the screen.
void progress_board::redraw() {
  if (width_ == 0) {
    winsize ws{};
    width_ = ioctl(STDERR_FILENO, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 1 ? ws.ws_col - 1 : 79;
  }
  std::string out;
  if (drawn_ > 0) out += "\033[" + std::to_string(drawn_) + "A";
  for (size_t i = settled_; i < rows_.size(); i++)
    out += "\r\033[K" + fit_columns(rows_[i].text, width_) + "\n";
  while (settled_ < rows_.size() && rows_[settled_].finished)
    settled_++;
  drawn_ = rows_.size() - settled_;
  fputs(out.c_str(), stderr);
  fflush(stderr);
}
