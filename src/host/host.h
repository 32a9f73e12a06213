// Host adapters: virtual paths over every export of one server and the nfs:// locators
// of its files, used by the folder-access backend and the runtime handler.
#pragma once

#include "api/api.h"
#include "client/client.h"

// nfs://host[:port]/export-segments/relative-segments[?mountport=&nfsport=&uid=&gid=]
// from the settings, with "charset=auto[:X]" last in an "auto" session; both paths
// non-NULL. New heap string, NULL when memory runs out.
char *nx_locator(const nx_settings *st, const char *exp, const char *rel);

// The listing document of one virtual folder (vp may be NULL: the root). On NX_OK
// *json_out is a new heap string; on failure it is NULL and the session's error is set.
[[nodiscard]] int nx_vpath_list(nx_sess *s, const nx_settings *st, const char *vp, char **json_out);

// Attributes of the object a virtual path names. On NX_OK the export path and the
// normalised relative path go to the out-pointers that are given (heap strings).
[[nodiscard]] int nx_vpath_stat(nx_sess *s, const nx_settings *st, const char *vp, nx_attr *a,
                                char **exp_out, char **rel_out);

// The display name of an export: the path without its leading "/", each further "/"
// written as U+2215; "\u2215" alone for "/". New heap string or NULL.
char *export_display(const char *exp);
