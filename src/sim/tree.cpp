// The simulated server's tree: loading the JSON tree document into exports and nodes
// with file ids in pre-order, and the edits of a loaded tree.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <yyjson.h>

#include <algorithm>

#include "sim/server.h"
#include "wire/json.h"
#include "wire/protocol.h"

namespace {

constexpr uint32_t kBoot = 0x6B76A5C3;
constexpr uint32_t kDefaultMtime = 1700000000;

void fake_defaults(fserver &F) {
  F = fserver{};
  F.mount_port = NX_FAKE_MOUNT_PORT;
  F.nfs_port = NX_FAKE_NFS_PORT;
  F.page = 50;
  F.boot = kBoot;
}

void node_free_one(fnode *n) {
  free(n->name);
  free(n->text);
  free(n->target);
  free(n->kids);
  free(n);
}

// Frees a node and its subtree without recursion: descend through the last child,
// climb back by the parent pointers.
void node_free(fnode *top) {
  fnode *cur = top;
  while (cur) {
    if (cur->nkids > 0) {
      cur = cur->kids[--cur->nkids];
      continue;
    }
    fnode *up = cur == top ? nullptr : cur->parent;
    node_free_one(cur);
    cur = up;
  }
}

} // namespace

void sim_reset(nx_sim &s) {
  fserver &F = s.f;
  for (int i = 0; i < F.nex; i++) {
    fexport &x = F.ex[i];
    free(x.path);
    for (int g = 0; g < x.ng; g++)
      free(x.groups[g]);
    free(x.groups);
    if (x.root) node_free(x.root);
  }
  free(F.ex);
  free(F.byid);
  nx_fake_v4_reset(s);
  fake_defaults(F);
}

namespace {

// Assigns the next file id and appends the node to the registry. The id is used up
// even when the registry cannot grow.
[[nodiscard]] bool reg(fserver &F, fnode *n) {
  n->fileid = NX_FAKE_FIRST_ID + F.next_id++;
  if (!nx_room(F.byid, F.nbyid, F.byid_cap, size_t{64})) return false;
  F.byid[F.nbyid++] = n;
  return true;
}

void unreg(fserver &F, fnode *n) {
  for (size_t i = F.nbyid; i-- > 0;) {
    if (F.byid[i] == n) {
      std::copy(F.byid + i + 1, F.byid + F.nbyid, F.byid + i);
      F.nbyid--;
      return;
    }
  }
}

int hexv(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Sets the node's name from the JSON text: "hex:" names are pairs of hex digits (an
// odd last digit dropped; any non-digit leaves the node nameless). False when out of memory.
[[nodiscard]] bool raw_name(fnode *n, const char *s, size_t len) {
  if (len >= 4 && memcmp(s, "hex:", 4) == 0) {
    const auto *h = reinterpret_cast<const unsigned char *>(s + 4);
    size_t hn = len - 4;
    for (size_t i = 0; i < hn; i++)
      if (hexv(h[i]) < 0) return true;
    size_t k = hn / 2;
    auto *b = static_cast<unsigned char *>(malloc(k + 1));
    if (!b) return false;
    for (size_t i = 0; i < k; i++)
      b[i] = static_cast<unsigned char>(hexv(h[2 * i]) << 4 | hexv(h[2 * i + 1]));
    b[k] = 0;
    n->name = b;
    n->namen = k;
    return true;
  }
  n->name = reinterpret_cast<unsigned char *>(nx_strndup(s, len));
  if (!n->name) return false;
  n->namen = len;
  return true;
}

uint64_t int_value(yyjson_val *v) {
  return yyjson_is_uint(v) ? yyjson_get_uint(v) : static_cast<uint64_t>(yyjson_get_sint(v));
}

yyjson_val *member(yyjson_val *obj, const char *key) {
  return yyjson_is_obj(obj) ? yyjson_obj_get(obj, key) : nullptr;
}

// Builds one node without its children: name, time, deny, id, type and size. For a
// directory the child array is sized for the "children" array, whose value is
// returned through `kids_arr`. NULL when memory runs out (the node is left out).
fnode *make_node(fserver &F, yyjson_val *v, fnode *parent, yyjson_val **kids_arr) {
  *kids_arr = nullptr;
  auto *n = static_cast<fnode *>(calloc(1, sizeof(fnode)));
  if (!n) return nullptr;
  n->parent = parent;
  yyjson_val *name = member(v, "name");
  bool ok = yyjson_is_str(name) ? raw_name(n, yyjson_get_str(name), yyjson_get_len(name))
                                : raw_name(n, "", 0);
  if (!ok) {
    node_free_one(n);
    return nullptr;
  }
  yyjson_val *mt = member(v, "mtime");
  n->mtime = yyjson_is_int(mt) ? static_cast<uint32_t>(int_value(mt)) : kDefaultMtime;
  yyjson_val *deny = member(v, "deny");
  n->deny = yyjson_is_bool(deny) && yyjson_get_bool(deny) ? 1 : 0;
  if (!reg(F, n)) {
    node_free_one(n);
    return nullptr;
  }
  n->type = NF3REG;
  yyjson_val *kids = member(v, "children");
  yyjson_val *link = member(v, "symlink");
  yyjson_val *text = member(v, "text");
  yyjson_val *size = member(v, "size");
  if (yyjson_is_arr(kids)) {
    n->type = NF3DIR;
    size_t k = yyjson_arr_size(kids);
    if (k > 0 && nx_resize(n->kids, k)) *kids_arr = kids;
  } else if (yyjson_is_str(link)) {
    n->type = NF3LNK;
    n->target = nx_strndup(yyjson_get_str(link), yyjson_get_len(link));
    n->size = yyjson_get_len(link);
    if (!n->target) ok = false;
  } else if (yyjson_is_str(text)) {
    n->textn = yyjson_get_len(text);
    n->size = n->textn;
    n->text = reinterpret_cast<unsigned char *>(nx_strndup(yyjson_get_str(text), n->textn));
    if (!n->text) ok = false;
  } else if (yyjson_is_int(size)) {
    n->size = int_value(size);
  }
  if (!ok) {
    unreg(F, n);
    node_free_one(n);
    return nullptr;
  }
  return n;
}

// Appends the generated files of a directory whose document object has "generate".
void generate(fserver &F, fnode *dir, yyjson_val *v) {
  yyjson_val *gen = member(v, "generate");
  if (dir->type != NF3DIR || !yyjson_is_int(gen)) return;
  if (yyjson_is_sint(gen) && yyjson_get_sint(gen) <= 0) return;
  uint64_t want = int_value(gen);
  if (want == 0) return;
  // The child array is sized for the capped count only: a document must not be able
  // to ask for an unbounded allocation.
  int count =
      want > static_cast<uint64_t>(NX_FAKE_GEN_MAX) ? NX_FAKE_GEN_MAX : static_cast<int>(want);
  yyjson_val *pre = member(v, "prefix");
  const char *prefix = yyjson_is_str(pre) ? yyjson_get_str(pre) : "f";
  if (!nx_resize(dir->kids, static_cast<size_t>(dir->nkids) + static_cast<size_t>(count))) return;
  for (int i = 0; i < count; i++) {
    auto *n = static_cast<fnode *>(calloc(1, sizeof(fnode)));
    if (!n) return;
    char name[64];
    int len = snprintf(name, sizeof name, "%s%06lld.bin", prefix, static_cast<long long>(i));
    size_t namen = len < 0 ? 0
                           : (static_cast<size_t>(len) < sizeof name ? static_cast<size_t>(len)
                                                                     : sizeof name - 1);
    n->name = reinterpret_cast<unsigned char *>(nx_strndup(name, namen));
    if (!n->name) {
      node_free_one(n);
      return;
    }
    n->namen = namen;
    n->type = NF3REG;
    n->size = static_cast<uint64_t>(i);
    n->mtime = kDefaultMtime + static_cast<uint32_t>(i);
    n->parent = dir;
    if (!reg(F, n)) {
      node_free_one(n);
      return;
    }
    dir->kids[dir->nkids++] = n;
  }
}

// One directory whose "children" are being built; the walk is iterative so that a
// deeply nested document cannot exhaust the stack.
struct frame {
  fnode *dir;
  yyjson_val *obj; // the directory's document object (for "generate"), or NULL
  yyjson_arr_iter it;
};

struct frame_stack {
  frame *v = nullptr;
  size_t n = 0, cap = 0;
  ~frame_stack() { free(v); }
  [[nodiscard]] bool push(fnode *dir, yyjson_val *obj, yyjson_val *arr) {
    if (!nx_room(v, n, cap, size_t{16})) return false;
    v[n] = frame{dir, obj, {}};
    yyjson_arr_iter_init(arr, &v[n].it);
    n++;
    return true;
  }
};

// Builds every element of `arr` as a child of `dir` (whose child array already has
// room for them), depth first, then the generated files of each directory.
void build_kids(fserver &F, fnode *dir, yyjson_val *obj, yyjson_val *arr) {
  frame_stack st;
  if (!st.push(dir, obj, arr)) {
    generate(F, dir, obj);
    return;
  }
  while (st.n > 0) {
    frame &f = st.v[st.n - 1];
    yyjson_val *el = yyjson_arr_iter_next(&f.it);
    if (!el) {
      fnode *done = f.dir;
      yyjson_val *done_obj = f.obj;
      st.n--;
      generate(F, done, done_obj);
      continue;
    }
    fnode *parent = f.dir;
    yyjson_val *kids = nullptr;
    fnode *n = make_node(F, el, parent, &kids);
    if (!n) continue;
    parent->kids[parent->nkids++] = n;
    if (kids) {
      if (!st.push(n, el, kids)) generate(F, n, el);
    } else {
      generate(F, n, el);
    }
  }
}

// One node and its subtree, registered in pre-order; NULL when memory runs out.
fnode *build(fserver &F, yyjson_val *v, fnode *parent) {
  yyjson_val *kids = nullptr;
  fnode *n = make_node(F, v, parent, &kids);
  if (!n) return nullptr;
  if (kids)
    build_kids(F, n, v, kids);
  else
    generate(F, n, v);
  return n;
}

fnode *root_dir(fserver &F) {
  auto *n = static_cast<fnode *>(calloc(1, sizeof(fnode)));
  if (!n) return nullptr;
  n->name = reinterpret_cast<unsigned char *>(nx_strndup("", 0));
  n->type = NF3DIR;
  n->mtime = kDefaultMtime;
  if (!n->name || !reg(F, n)) {
    node_free_one(n);
    return nullptr;
  }
  return n;
}

// The root directory's contents: an array of nodes, or one node whose children move
// to the root directory (the object node itself is dropped, its id stays used).
void fill_root(fserver &F, fnode *root, yyjson_val *r) {
  if (yyjson_is_arr(r)) {
    size_t k = yyjson_arr_size(r);
    if (k == 0) return;
    if (nx_resize(root->kids, k)) build_kids(F, root, nullptr, r);
  } else if (yyjson_is_obj(r)) {
    fnode *o = build(F, r, nullptr);
    if (!o) return;
    root->kids = o->kids;
    root->nkids = o->nkids;
    for (int i = 0; i < root->nkids; i++)
      root->kids[i]->parent = root;
    o->kids = nullptr;
    o->nkids = 0;
    unreg(F, o);
    node_free_one(o);
  }
}

// One export; false when out of memory, with nothing of it registered or kept.
bool load_export(fserver &F, fexport *x, yyjson_val *el) {
  yyjson_val *path = member(el, "path");
  if (!yyjson_is_str(path)) {
    x->path = nx_strdup("/");
  } else {
    // A "hex:" path gives the bytes as a name does (a NUL among them ends the path).
    fnode bytes{};
    if (!raw_name(&bytes, yyjson_get_str(path), yyjson_get_len(path))) return false;
    x->path = bytes.name ? reinterpret_cast<char *>(bytes.name) : nx_strdup("/");
  }
  if (!x->path) return false;
  x->root = root_dir(F);
  if (!x->root) {
    free(x->path);
    *x = fexport{};
    return false;
  }
  yyjson_val *groups = member(el, "groups");
  if (yyjson_is_arr(groups) && yyjson_arr_size(groups) > 0) {
    x->groups = static_cast<char **>(malloc(yyjson_arr_size(groups) * sizeof(char *)));
    if (x->groups) {
      yyjson_arr_iter it = yyjson_arr_iter_with(groups);
      while (yyjson_val *g = yyjson_arr_iter_next(&it)) {
        if (!yyjson_is_str(g)) continue;
        char *s = nx_strdup(yyjson_get_str(g));
        if (s) x->groups[x->ng++] = s;
      }
    }
  }
  fill_root(F, x->root, member(el, "root"));
  return true;
}

int load(nx_sim &s, const char *tree_json) {
  sim_reset(s);
  fserver &F = s.f;
  if (!tree_json) return -1;
  json_doc doc{yyjson_read(tree_json, strlen(tree_json), 0)};
  if (!doc.d) return -1;
  yyjson_val *root = doc.root();
  if (!yyjson_is_obj(root) || yyjson_obj_size(root) == 0) return -1;
  yyjson_val *exports = yyjson_obj_get(root, "exports");
  if (!yyjson_is_arr(exports)) return -1;
  size_t k = yyjson_arr_size(exports);
  F.ex = static_cast<fexport *>(calloc(k + 1, sizeof(fexport)));
  if (!F.ex) return -1;
  yyjson_arr_iter it = yyjson_arr_iter_with(exports);
  while (yyjson_val *el = yyjson_arr_iter_next(&it)) {
    // An export that runs out of memory is left out.
    if (load_export(F, &F.ex[F.nex], el)) F.nex++;
  }
  F.loaded = 1;
  return 0;
}

// The node a path names: the export whose path is its longest leading part, then one
// child name per component.
fnode *node_at(const fserver &F, const char *path) {
  if (!path) return nullptr;
  fnode *at = nullptr;
  size_t used = 0;
  for (int i = 0; i < F.nex; i++) {
    const size_t n = strlen(F.ex[i].path);
    const bool whole = strcmp(F.ex[i].path, "/") == 0;
    if (!whole && (strncmp(path, F.ex[i].path, n) != 0 || (path[n] && path[n] != '/'))) continue;
    const size_t len = whole ? 0 : n;
    if (!at || len > used) {
      at = F.ex[i].root;
      used = len;
    }
  }
  const char *p = path + used;
  while (at && *p) {
    while (*p == '/')
      p++;
    if (!*p) break;
    const char *end = strchr(p, '/');
    const size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
    fnode *next = nullptr;
    for (int k = 0; k < at->nkids && !next; k++)
      if (at->kids[k]->namen == n && memcmp(at->kids[k]->name, p, n) == 0) next = at->kids[k];
    at = next;
    p += n;
  }
  return at;
}

void stamp(fnode *n, uint32_t ms, uint32_t mns, uint32_t cs, uint32_t cns) {
  if (!n->times_set) n->dir_size = 4096;
  n->times_set = 1;
  n->changes++;
  n->mtime = ms;
  n->mtime_ns = mns;
  n->ctime = cs;
  n->ctime_ns = cns;
}

void touch(const fserver &F, fnode *dir) {
  timespec t{};
  clock_gettime(CLOCK_REALTIME, &t);
  const auto sec = static_cast<uint32_t>(t.tv_sec);
  const uint32_t ns = F.one_second ? 0 : static_cast<uint32_t>(t.tv_nsec);
  stamp(dir, sec, ns, sec, ns);
}

void unreg_tree(fserver &F, fnode *top) {
  unreg(F, top);
  for (int i = 0; i < top->nkids; i++)
    unreg_tree(F, top->kids[i]);
}

int add_node(fserver &F, const char *dir, const char *node_json) {
  fnode *d = node_at(F, dir);
  if (!d || d->type != NF3DIR || !node_json) return -1;
  json_doc doc{yyjson_read(node_json, strlen(node_json), 0)};
  if (!doc.d || !yyjson_is_obj(doc.root())) return -1;
  if (!nx_resize(d->kids, static_cast<size_t>(d->nkids) + 1)) return -1;
  fnode *n = build(F, doc.root(), d);
  if (!n) return -1;
  d->kids[d->nkids++] = n;
  touch(F, d);
  return 0;
}

int remove_node(fserver &F, const char *path) {
  fnode *n = node_at(F, path);
  if (!n || !n->parent) return -1;
  fnode *d = n->parent;
  for (int i = 0; i < d->nkids; i++) {
    if (d->kids[i] != n) continue;
    std::copy(d->kids + i + 1, d->kids + d->nkids, d->kids + i);
    d->nkids--;
    break;
  }
  unreg_tree(F, n);
  node_free(n);
  touch(F, d);
  return 0;
}

int rename_node(fserver &F, const char *path, const char *new_name) {
  fnode *n = node_at(F, path);
  if (!n || !n->parent || !new_name) return -1;
  fnode renamed{};
  if (!raw_name(&renamed, new_name, strlen(new_name)) || !renamed.name) return -1;
  free(n->name);
  n->name = renamed.name;
  n->namen = renamed.namen;
  touch(F, n->parent);
  return 0;
}

int set_node_attrs(fserver &F, const char *path, uint32_t mtime_s, uint32_t mtime_ns,
                   uint32_t ctime_s, uint32_t ctime_ns, uint64_t size) {
  fnode *n = node_at(F, path);
  if (!n) return -1;
  stamp(n, mtime_s, mtime_ns, ctime_s, ctime_ns);
  if (n->type == NF3DIR)
    n->dir_size = size;
  else
    n->size = size;
  return 0;
}

} // namespace

int nx_sim_load(nx_sim *s, const char *tree_json) {
  sim_lock g(*s);
  return load(*s, tree_json);
}

int nx_sim_add(nx_sim *s, const char *dir, const char *node_json) {
  sim_lock g(*s);
  return add_node(s->f, dir, node_json);
}

int nx_sim_remove(nx_sim *s, const char *path) {
  sim_lock g(*s);
  return remove_node(s->f, path);
}

int nx_sim_rename(nx_sim *s, const char *path, const char *new_name) {
  sim_lock g(*s);
  return rename_node(s->f, path, new_name);
}

int nx_sim_set_attrs(nx_sim *s, const char *path, uint32_t mtime_s, uint32_t mtime_ns,
                     uint32_t ctime_s, uint32_t ctime_ns, uint64_t size) {
  sim_lock g(*s);
  return set_node_attrs(s->f, path, mtime_s, mtime_ns, ctime_s, ctime_ns, size);
}

int nx_fake_load(const char *tree_json) {
  return nx_sim_load(nx_fake_sim(), tree_json);
}

int nx_fake_add(const char *dir, const char *node_json) {
  return nx_sim_add(nx_fake_sim(), dir, node_json);
}

int nx_fake_remove(const char *path) {
  return nx_sim_remove(nx_fake_sim(), path);
}

int nx_fake_rename(const char *path, const char *new_name) {
  return nx_sim_rename(nx_fake_sim(), path, new_name);
}

int nx_fake_set_attrs(const char *path, uint32_t mtime_s, uint32_t mtime_ns, uint32_t ctime_s,
                      uint32_t ctime_ns, uint64_t size) {
  return nx_sim_set_attrs(nx_fake_sim(), path, mtime_s, mtime_ns, ctime_s, ctime_ns, size);
}
