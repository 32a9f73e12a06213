// Partial downloads of `kvnfs get`: the .part file, its record, resuming and finishing.
#include "partial.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

// Films pass 2 GiB: a 32-bit off_t would stop a download there ("File too large").
static_assert(sizeof(off_t) == 8, "kvnfs needs 64-bit file offsets (_FILE_OFFSET_BITS=64)");

// Keeps an unfinished download beside its destination, as the bytes plus a small text record of
// the remote file's size and modification time. open_part compares that record with the remote
// file to choose between continuing and starting over. finish_part moves the bytes into place once
// the caller has them all.
std::string part_path(const std::string &dest) { return dest + ".part"; }
std::string part_info_path(const std::string &dest) { return dest + ".part.info"; }

bool read_part_record(const std::string &dest, part_record *r) {
  std::ifstream in(part_info_path(dest));
  std::string tag;
  part_record got;
  if (!(in >> tag) || tag != "kvnfs-part") return false;
  std::string key;
  while (in >> key) {
    int64_t v;
    if (!(in >> v)) return false;
    if (key == "size") got.size = v;
    else if (key == "mtime_ms") got.mtime_ms = v;
  }
  // Both fields start at -1, so a record lacking either key is refused, and *r stays untouched.
  if (got.size < 0 || got.mtime_ms < 0) return false;
  *r = got;
  return true;
}

bool write_part_record(const std::string &dest, const part_record &r) {
  std::ofstream out(part_info_path(dest), std::ios::trunc);
  out << "kvnfs-part\nsize " << r.size << "\nmtime_ms " << r.mtime_ms << "\n";
  // Closing flushes the buffer, so a write error shows in the stream state tested next.
  out.close();
  return static_cast<bool>(out);
}

int open_part(const std::string &dest, const part_record &remote, bool resume, int64_t *start) {
  const std::string part = part_path(dest);
  *start = 0;
  part_record kept;
  if (resume && remote.mtime_ms >= 0 && read_part_record(dest, &kept) && kept == remote) {
    // Without O_CREAT, a record whose .part is gone fails here and falls through to a fresh start.
    int fd = open(part.c_str(), O_WRONLY);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0) {
      *start = std::min<int64_t>(st.st_size, remote.size);
      // Bytes past the remote size cannot belong to the file: drop them.
      if (ftruncate(fd, *start) == 0 && lseek(fd, *start, SEEK_SET) == *start) return fd;
    }
    if (fd >= 0) close(fd);
    *start = 0;
  }
  // Emptied before the new record is written, so old bytes never sit under a new record.
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
  if (fd < 0) return -1;
  if (!write_part_record(dest, remote)) {
    int e = errno;
    close(fd);
    errno = e;
    return -1;
  }
  return fd;
}

bool finish_part(const std::string &dest) {
  // Renamed first: if this fails, the bytes and the record both remain for --continue.
  if (rename(part_path(dest).c_str(), dest.c_str()) != 0) return false;
  unlink(part_info_path(dest).c_str());
  return true;
}
