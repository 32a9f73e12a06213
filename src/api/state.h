// Library-wide state of the exported functions and the helpers their source files
// share. Private to src/api: other subsystems use api.h.
#pragma once

#include <stdint.h>

#include "api/api.h"
#include "client/client.h"

// One slot of the open-file table; handle = slot index + 1.
struct nx_handle {
  nx_fh fh;      // replaced in place when a read recovers from a stale handle
  uint64_t size; // size at open time; reads stop there
  char *path;    // owned copy of the path opened, to resolve again when stale
  int used;
};

constexpr int NX_NHANDLES = 64;

namespace api {

extern int g_mode;
extern const kelvane_io *g_io;
extern nx_sess g_s;
extern int g_init;
extern nx_export *g_ex;
extern int g_nex;
extern nx_entry *g_items;
extern int g_nitems;
extern int g_hidden;
extern int g_pages;
extern int g_plus;
extern char *g_listed;
extern nx_handle g_h[NX_NHANDLES];
extern char *g_str;
extern int g_charset;
extern int g_cache;
extern int g_rsize;
extern int g_pipeline;
extern int g_hmode;
extern int g_mport;
extern int g_nport;

inline constexpr char kEmpty[] = "";

// Initialises g_s on first use.
void ensure();
// Frees the stored listing; g_pages and g_plus stay.
void clear_list();
// Closes every open file.
void clear_handles();
// Frees the stored export list.
void clear_exports();
// Frees the string handed out last and hands out s instead ("" when s is NULL).
const char *keep(char *s);

} // namespace api
