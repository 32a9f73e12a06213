// The record behind the exported functions: one client session with the export list,
// the listing, the open-file table and the string handed out last, and the helpers the
// api's source files share. Private to src/api: other subsystems use api.h.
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

// The visible entries of the folder listed last and what the listing reported.
struct nx_listing {
  nx_entry *items;
  int n;
  int hidden; // entries dropped as hidden
  int pages;  // of the last successful listing, kept when a later one fails
  int plus;   // likewise: 1 when it used READDIRPLUS
  char *path; // the folder as the host named it
};

// A client session and everything the exported functions keep for the host with it.
// Plain data: all zero is "never used", and nx_client_init makes it ready.
struct nx_client {
  nx_sess s; // the connection; the host's options live in s.opt
  int ready;
  nx_export *ex; // the export list fetched last
  int nex;
  nx_listing list;
  nx_handle h[NX_NHANDLES];
  char *kept; // the string handed out last
};

namespace api {

inline constexpr char kEmpty[] = "";

// The exported functions serve one host-wide session, as the public interface defines
// (no session argument anywhere): this is it, made ready on first use. Everything else
// in the library works on whichever session it is given.
nx_client &lib();

// Frees the stored listing; its pages and plus stay.
void clear_list(nx_client &c);
// Closes every open file.
void clear_handles(nx_client &c);
// Frees the stored export list.
void clear_exports(nx_client &c);
// Frees the string handed out last and hands out s instead ("" when s is NULL).
const char *keep(nx_client &c, char *s);

} // namespace api
