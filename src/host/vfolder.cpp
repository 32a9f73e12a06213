// The listing document of a virtual folder, written from its typed items: one writer for
// the item schema, every member added checked.
#include "host/host.h"
#include "wire/json.h"

namespace {

// Builds the listing document by appending one object per item to an array already attached to the
// root. A failed addition stops the work and the caller gets NULL instead of a shortened listing.
// An NX_VI_EMPTY item still appends a bare {}, so array positions match item indexes.
bool put_item(yyjson_mut_doc *d, yyjson_mut_val *items, const nx_vitem &it) {
  yyjson_mut_val *o = yyjson_mut_obj(d);
  if (!o || !yyjson_mut_arr_append(items, o)) return false;
  if (it.kind == NX_VI_EMPTY) return true;
  bool ok = yyjson_mut_obj_add_strcpy(d, o, "name", nx_vitem_name(&it)) &&
            yyjson_mut_obj_add_strcpy(d, o, "path", nx_vitem_path(&it)) &&
            yyjson_mut_obj_add_bool(d, o, "folder", it.folder != 0) &&
            yyjson_mut_obj_add_sint(d, o, "size", it.size);
  if (ok && it.has_mtime) ok = yyjson_mut_obj_add_sint(d, o, "mtime_ms", it.mtime_ms);
  if (ok && it.locator) ok = yyjson_mut_obj_add_strcpy(d, o, "locator", it.locator);
  return ok;
}

} // namespace

// The kind is tested first: an empty item gives NULL, while an entry that merely lost its name
// gives "".
const char *nx_vitem_name(const nx_vitem *it) {
  if (it->kind == NX_VI_EMPTY) return nullptr;
  return it->name ? it->name : it->kind == NX_VI_EXPORT ? "?" : "";
}

const char *nx_vitem_path(const nx_vitem *it) {
  if (it->kind == NX_VI_EMPTY) return nullptr;
  return it->path ? it->path : "";
}

char *nx_vlist_json(const char *vp, const nx_vlist *l) {
  json_mut_doc doc;
  yyjson_mut_val *root = doc.root_obj();
  yyjson_mut_val *items = root ? yyjson_mut_arr(doc.d) : nullptr;
  // items joins the root before it is filled; put_item then appends through the same pointer.
  bool ok = items && yyjson_mut_obj_add_strcpy(doc.d, root, "path", vp ? vp : "") &&
            yyjson_mut_obj_add_val(doc.d, root, "items", items);
  for (size_t i = 0; ok && i < l->n; i++)
    ok = put_item(doc.d, items, l->v[i]);
  return ok ? doc.write() : nullptr;
}
