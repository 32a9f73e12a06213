// JSON writing shared by the api's source files (private to src/api).
#pragma once

#include <yyjson.h>

struct nx_export;

namespace api {

class call;

// Writes root compact (no flags) when ok, frees the document; the text or NULL when
// the write failed (out of memory, invalid UTF-8).
char *write_doc(yyjson_mut_doc *doc, yyjson_mut_val *root, bool ok);
// write_doc, then keep: "" when the write failed (the previous string is freed).
const char *keep_doc(call &k, yyjson_mut_doc *doc, yyjson_mut_val *root, bool ok);
// The export object {"path":...,"groups":[...]}; clears *ok when building it failed.
yyjson_mut_val *export_obj(yyjson_mut_doc *doc, const nx_export &x, bool *ok);

} // namespace api
