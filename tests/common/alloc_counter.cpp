// The counting malloc family behind alloc_counter.h. Each block carries a 16-byte header
// (its size and whether it was counted) in front of what the caller gets; the blocks come
// from glibc's own allocator. Under AddressSanitizer nothing here is compiled.
#include "common/alloc_counter.h"

#include <errno.h>
#include <string.h>

#include <atomic>

#if defined(__SANITIZE_ADDRESS__)
#define KV_NO_COUNTER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KV_NO_COUNTER 1
#endif
#endif

namespace {
std::atomic<int64_t> g_held{0};
std::atomic<int64_t> g_peak{0};
thread_local int t_counting = 0;
} // namespace

#ifndef KV_NO_COUNTER

extern "C" {
void *__libc_malloc(size_t);
void *__libc_realloc(void *, size_t);
void *__libc_memalign(size_t, size_t);
void __libc_free(void *);
}

namespace {

constexpr size_t kHead = 16;

struct head {
  uint32_t size_lo, size_hi;
  uint32_t offset;  // from the start of the underlying block to the caller's pointer
  uint32_t counted; // 1 when the bytes went into g_held
};

head *head_of(void *p) {
  return reinterpret_cast<head *>(static_cast<char *>(p) - kHead);
}
size_t size_of(const head *h) {
  return static_cast<size_t>(h->size_lo) | static_cast<size_t>(h->size_hi) << 32;
}

void note(int64_t delta) {
  int64_t now = g_held.fetch_add(delta) + delta;
  int64_t p = g_peak.load();
  while (now > p && !g_peak.compare_exchange_weak(p, now)) {
  }
}

void *finish(void *raw, size_t offset, size_t n) {
  if (!raw) return nullptr;
  char *p = static_cast<char *>(raw) + offset;
  head *h = head_of(p);
  h->size_lo = static_cast<uint32_t>(n);
  h->size_hi = static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32);
  h->offset = static_cast<uint32_t>(offset);
  h->counted = t_counting ? 1 : 0;
  if (h->counted) note(static_cast<int64_t>(n));
  return p;
}

void *take(size_t n) {
  if (n > SIZE_MAX - kHead) return nullptr;
  return finish(__libc_malloc(n + kHead), kHead, n);
}

void *take_aligned(size_t align, size_t n) {
  if (align < kHead) align = kHead;
  if (n > SIZE_MAX - align) return nullptr;
  return finish(__libc_memalign(align, n + align), align, n);
}

void give(void *p) {
  if (!p) return;
  head *h = head_of(p);
  if (h->counted) note(-static_cast<int64_t>(size_of(h)));
  __libc_free(static_cast<char *>(p) - h->offset);
}

} // namespace

extern "C" {
void *malloc(size_t n) {
  return take(n);
}
void free(void *p) {
  give(p);
}
void *calloc(size_t k, size_t n) {
  if (n && k > SIZE_MAX / n) return nullptr;
  void *p = take(k * n);
  if (p) memset(p, 0, k * n);
  return p;
}
// In place where glibc can (it moves large blocks by remapping their pages), so only the
// difference counts; an aligned block is copied.
void *realloc(void *old, size_t n) {
  if (!old) return take(n);
  if (n == 0) {
    give(old);
    return nullptr;
  }
  head *h = head_of(old);
  const size_t had = size_of(h);
  if (h->offset != kHead) {
    void *p = take(n);
    if (!p) return nullptr;
    memcpy(p, old, had < n ? had : n);
    give(old);
    return p;
  }
  if (n > SIZE_MAX - kHead) return nullptr;
  const uint32_t counted = h->counted;
  void *raw = __libc_realloc(h, n + kHead);
  if (!raw) return nullptr;
  head *nh = static_cast<head *>(raw);
  nh->size_lo = static_cast<uint32_t>(n);
  nh->size_hi = static_cast<uint32_t>(static_cast<uint64_t>(n) >> 32);
  if (counted) note(static_cast<int64_t>(n) - static_cast<int64_t>(had));
  return static_cast<char *>(raw) + kHead;
}
void *memalign(size_t align, size_t n) {
  return take_aligned(align, n);
}
void *aligned_alloc(size_t align, size_t n) {
  return take_aligned(align, n);
}
int posix_memalign(void **out, size_t align, size_t n) {
  void *p = take_aligned(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void *valloc(size_t n) {
  return take_aligned(4096, n);
}
void *pvalloc(size_t n) {
  return take_aligned(4096, (n + 4095) & ~size_t{4095});
}
size_t malloc_usable_size(void *p) {
  return p ? size_of(head_of(p)) : 0;
}
}

#endif

namespace kvalloc {

bool available() {
#ifdef KV_NO_COUNTER
  return false;
#else
  return true;
#endif
}

scope::scope() : base_(g_held.load()) {
  t_counting++;
  g_peak.store(base_);
}
scope::~scope() {
  t_counting--;
}
int64_t scope::peak() const {
  return g_peak.load() - base_;
}
int64_t scope::held() const {
  return g_held.load() - base_;
}

} // namespace kvalloc
