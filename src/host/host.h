// Host adapters: virtual paths over every export of one server, their typed listings and
// its listing document, and the nfs:// locators of its files, used by the folder-access
// backend and the runtime handler.
#pragma once

#include "api/api.h"
#include "client/client.h"

// nfs://host[:port]/export-segments/relative-segments[?mountport=&nfsport=&uid=&gid=]
// from the settings, with "charset=auto[:X]" last in an "auto" session; both paths
// non-NULL. New heap string, NULL when memory runs out.
char *nx_locator(const nx_settings *st, const char *exp, const char *rel);

// One item of a virtual folder. The texts are heap strings owned by the item, NULL where
// memory ran out while one was made: the listing then loses only that piece.
enum { NX_VI_EXPORT = 0, NX_VI_ENTRY = 1, NX_VI_EMPTY = 2 };
struct nx_vitem {
  int kind;         // NX_VI_*: an export, a folder entry, or an entry without a path
  char *name;       // NULL: "?" for an export, "" for an entry
  char *path;       // the item's virtual path; NULL: ""
  int folder;       // 1 for exports and folders
  int64_t size;     // -1 for folders
  int has_mtime;    // entries have a modification time, exports none
  int64_t mtime_ms;
  char *locator;    // regular files that a locator can name; NULL: none
};
struct nx_vlist {
  nx_vitem *v;
  size_t n;
  size_t cap;
};
void nx_vitem_free(nx_vitem *it);
void nx_vlist_free(nx_vlist *l);
// An item's name and path with the fallbacks applied. Never NULL (NULL for an empty one).
const char *nx_vitem_name(const nx_vitem *it);
const char *nx_vitem_path(const nx_vitem *it);

// One virtual folder kept the way it was listed, its items made when they are first asked
// for: a folder's visible entries (or the list of exports, made at once) and the items
// made so far, by index, in blocks. Paging through it costs the listing and the items
// handed out, not every item of a large folder at once.
struct nx_vfolder {
  nx_vlist exports; // the root: every export's item
  nx_entry *e;      // a folder: its visible entries, in listing order
  size_t n;
  char *exp;
  char *folder;          // relative path of the folder, trimmed
  nx_vitem **blocks;     // items made so far, NX_VFOLDER_BLOCK to a block
  size_t nblocks;
};
constexpr size_t NX_VFOLDER_BLOCK = 1024;
// Lists one virtual folder (vp may be NULL: the root). On failure *out is empty and the
// session's error is set.
[[nodiscard]] int nx_vpath_open(nx_sess *s, const nx_settings *st, const char *vp, nx_vfolder *out);
size_t nx_vfolder_count(const nx_vfolder *f);
// Item i (below the count), made now or earlier; it stays valid until the folder is
// freed. NULL when memory runs out.
const nx_vitem *nx_vfolder_item(const nx_settings *st, nx_vfolder *f, size_t i);
void nx_vfolder_free(nx_vfolder *f);

// The items of one virtual folder (vp may be NULL: the root), in listing order. On
// failure *out is empty and the session's error is set.
[[nodiscard]] int nx_vpath_items(nx_sess *s, const nx_settings *st, const char *vp, nx_vlist *out);

// The listing document {"path":vp,"items":[...]} of items; NULL when memory ran out.
char *nx_vlist_json(const char *vp, const nx_vlist *l);

// nx_vpath_items written as its listing document. On NX_OK *json_out is a new heap
// string; on failure it is NULL and the session's error is set.
[[nodiscard]] int nx_vpath_list(nx_sess *s, const nx_settings *st, const char *vp, char **json_out);

// Attributes of the object a virtual path names. On NX_OK the export path and the
// normalised relative path go to the out-pointers that are given (heap strings).
[[nodiscard]] int nx_vpath_stat(nx_sess *s, const nx_settings *st, const char *vp, nx_attr *a,
                                char **exp_out, char **rel_out);

// The display name of an export: the path without its leading "/", each further "/"
// written as U+2215; "\u2215" alone for "/". New heap string or NULL.
char *export_display(const char *exp);
