// Partial downloads of `kvnfs get`: FILE.part holds the bytes fetched so far and
// FILE.part.info the remote size and modification time they belong to, so that
// `get --continue` resumes only a download of the same remote file.
#pragma once

#include <cstdint>
#include <string>

struct part_record {
  int64_t size = -1;     // remote size in bytes
  int64_t mtime_ms = -1; // remote modification time
  bool operator==(const part_record &) const = default;
};

std::string part_path(const std::string &dest);
std::string part_info_path(const std::string &dest);

// Reads DEST.part.info; false when it is missing or unreadable.
bool read_part_record(const std::string &dest, part_record *r);
// Writes DEST.part.info; false on failure.
bool write_part_record(const std::string &dest, const part_record &r);

// Opens DEST.part for writing and returns its descriptor (or -1 with errno): with `resume`
// and a record equal to `remote`, keeps the bytes already there (at most remote.size) and
// stores their count in *start; otherwise empties it, records `remote` and sets *start 0.
int open_part(const std::string &dest, const part_record &remote, bool resume, int64_t *start);

// After a complete download: DEST.part becomes DEST and the record goes. False on failure.
bool finish_part(const std::string &dest);
