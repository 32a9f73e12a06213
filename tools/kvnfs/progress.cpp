// The download progress line: bytes, percent, MB/s and time left, what read-ahead holds
// ahead and the link's estimate, redrawn in place on a terminal; callers show it only when
// standard error is a terminal.
#include <cstdio>

#include "cli.h"

void progress_update(int64_t done, int64_t total, double seconds, int64_t reconnects,
                     const buffer_health &buf) {
  double mb = static_cast<double>(done) / 1e6;
  double rate = seconds > 0 ? mb / seconds : 0;
  double pct = total > 0 ? 100.0 * static_cast<double>(done) / static_cast<double>(total) : 100;
  int width = 30, filled = static_cast<int>(pct / 100 * width);
  char bar[64];
  for (int i = 0; i < width; i++) bar[i] = i < filled ? '#' : '.';
  bar[width] = '\0';
  double left = rate > 0 ? (static_cast<double>(total - done) / 1e6) / rate : 0;
  fprintf(stderr, "\r[%s] %5.1f%%  %lld/%lld bytes  %.1f MB/s  %02d:%02d left ", bar, pct,
          static_cast<long long>(done), static_cast<long long>(total), rate,
          static_cast<int>(left) / 60, static_cast<int>(left) % 60);
  if (buf.readahead)
    fprintf(stderr, " ahead %.1f MB, link %.1f MB/s ", static_cast<double>(buf.ahead) / 1e6,
            buf.link_mbps);
  if (reconnects > 0) fprintf(stderr, " %lld reconnects ", static_cast<long long>(reconnects));
  fflush(stderr);
}

void progress_finish() { fputc('\n', stderr); }
