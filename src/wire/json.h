// Scope owners of yyjson documents, for the parts of the library that read or write JSON
// (the settings, the simulated server's tree, the views and the host adapters): each
// frees its document on every way out of the scope. Header only; its users link yyjson.
#pragma once

#include <yyjson.h>

// A parsed document (NULL when the text did not parse).
struct json_doc {
  yyjson_doc *d = nullptr;
  json_doc() = default;
  explicit json_doc(yyjson_doc *doc) : d(doc) {}
  ~json_doc() { yyjson_doc_free(d); }
  json_doc(const json_doc &) = delete;
  json_doc &operator=(const json_doc &) = delete;
  yyjson_val *root() const { return yyjson_doc_get_root(d); }
};

// A document being built (d NULL when memory ran out).
struct json_mut_doc {
  yyjson_mut_doc *d = yyjson_mut_doc_new(nullptr);
  ~json_mut_doc() { yyjson_mut_doc_free(d); }
  json_mut_doc(const json_mut_doc &) = delete;
  json_mut_doc &operator=(const json_mut_doc &) = delete;
  json_mut_doc() = default;
  // A new object set as the root; NULL when memory ran out.
  yyjson_mut_val *root_obj() {
    yyjson_mut_val *o = d ? yyjson_mut_obj(d) : nullptr;
    if (o) yyjson_mut_doc_set_root(d, o);
    return o;
  }
  // The document written compact (no flags); NULL when that failed. The caller frees it.
  char *write() const { return d ? yyjson_mut_write_opts(d, 0, nullptr, nullptr, nullptr) : nullptr; }
};
