/* Folder-access backend interface: the table of operations through which the host
 * browses a storage source page by page, with its page and item records and result
 * codes. Plain C99. */
#ifndef KVFFA_H
#define KVFFA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Bits of kvffa_item.fields. This library sets only SIZE, MTIME and LOCATOR; the
 * other three name the host's remaining optional fields. */
#define KVFFA_F_SIZE 0x01u
#define KVFFA_F_MTIME 0x02u
#define KVFFA_F_YEAR 0x04u
#define KVFFA_F_TITLE 0x08u
#define KVFFA_F_BACKEND_ID 0x10u
#define KVFFA_F_LOCATOR 0x20u

/* Results of open, list, stat and locator. */
enum {
  KVFFA_OK = 0,
  KVFFA_E_NOTOPEN = 2,
  KVFFA_E_NOTFOUND = 3,
  KVFFA_E_ACCESS = 4,
  KVFFA_E_IO = 5,
  KVFFA_E_UNSUPPORTED = 6,
  KVFFA_E_CANCELLED = 7,
  KVFFA_E_CONFIG = 8,
  KVFFA_E_INVALID = 9,
  KVFFA_E_NOMEM = 10
};

/* One folder entry or one stat result. Texts belong to the backend. */
typedef struct kvffa_item {
  uint32_t struct_size;
  uint32_t fields;
  const char *name;
  const char *path;
  int is_folder;
  int year;
  int64_t size;
  int64_t mtime_ms;
  const char *title;
  const char *backend_id;
  const char *locator;
} kvffa_item;

/* One page of a folder listing: the host supplies cursor, items, cap and cancel; the
 * backend fills count, more and next_cursor. */
typedef struct kvffa_page {
  uint32_t struct_size;
  const char *cursor;
  kvffa_item *items;
  size_t cap;
  size_t count;
  int more;
  const char *next_cursor;
  const volatile int *cancel;
} kvffa_page;

typedef struct kvffa_backend {
  uint32_t struct_size;
  const char *id;
  uint32_t capabilities;
  void *ctx;
  int (*open)(void *ctx, const char *cfg);
  int (*list)(void *ctx, const char *path, kvffa_page *page);
  int (*stat)(void *ctx, const char *path, kvffa_item *out);
  int (*locator)(void *ctx, const char *path, char *out, size_t n);
  void (*close)(void *ctx);
} kvffa_backend;

/* Locators are nfs://host[:port]/export/path[?mountport=&nfsport=&uid=&gid=], the path
 * segments percent-encoded UTF-8. Extension: with "Encoding":"auto[:X]" in the settings
 * the segments are the names as this library spells them (see kvnfsc_set_charset) and the
 * query ends with charset=auto[:X]; this library, set to that charset, resolves such a
 * locator back to the file's bytes. */
/* The library's backend table (a kvffa_backend); the same address on every call. */
void *kvnfsc_kvffa_backend(void);
/* Version node KVNFSC_1.2: a backend table of the host's own, whose ctx holds a session of
 * its own, so that tables used from different host threads share nothing (each table is
 * used by one thread at a time); NULL when out of memory. kvnfsc_kvffa_backend_free
 * closes it and frees it (NULL, the table of kvnfsc_kvffa_backend and any other pointer
 * are ignored). On every table a page's cancel flag ends a wait of its listing within
 * about 50 ms with KVFFA_E_CANCELLED, as kvnfsc_set_cancel's flag does. */
const kvffa_backend *kvnfsc_kvffa_backend_new(void);
void kvnfsc_kvffa_backend_free(const kvffa_backend *b);

#ifdef __cplusplus
}
#endif

#endif
