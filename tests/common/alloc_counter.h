// Bytes allocated at once, for the memory bounds of the hostile-server tests: the test
// program's own malloc family counts the bytes asked for on the threads that turned
// counting on, and keeps the highest total seen. A realloc counts only the difference,
// as glibc moves large blocks without a copy (by remapping their pages). Plain builds only: under the sanitizers the allocator
// is theirs, and available() is false.
#pragma once

#include <stdint.h>

namespace kvalloc {

bool available();

// Counts the allocations of the calling thread from here to its end.
class scope {
public:
  scope();
  ~scope();
  scope(const scope &) = delete;
  scope &operator=(const scope &) = delete;
  // The most bytes held at once since the scope began, beyond what was held when it began.
  int64_t peak() const;
  // Bytes held now beyond what was held when the scope began.
  int64_t held() const;

private:
  int64_t base_;
};

} // namespace kvalloc
