// Loading the simulated server's tree document: accepted and rejected documents,
// member rules, hex names, generated files, file ids, switches and counters.
#include <gtest/gtest.h>

#include <string>

#include "sim_util.h"

using namespace simtest;

namespace {

// Hands the loader's result on unchanged: 0 for an accepted document, -1 for a refused one. A null
// pointer goes straight through, so the table of bad documents can hold one.
int load(const char *doc) {
  return nx_fake_load(doc);
}

// A MOUNT NULL call answered (0) or refused (-1).
int mount_null_rc() {
  // Sends a real call instead of looking at a flag, so an answered call also raises the counter of
  // MOUNT procedure 0 by one. Tests that check that counter have to count these calls too.
  return handle(NX_FAKE_MOUNT_PORT, rpc_call(7, PROG_MOUNT, 3, MNT3_NULL)).rc;
}

TEST(SimLoad, BadDocumentsLeaveTheServerEmptyAndRefusing) {
  const char *bad[] = {
      nullptr,
      "",
      "{",
      "[]",
      "{}",
      "42",
      "\"x\"",
      "{\"exports\":{}}",
      "{\"exports\":\"/\"}",
      "{\"other\":[]}",
      "{\"exports\":[]} trailing",
      "{\"exports\":[{\"path\":\"/a\"}],}",
  };
  for (const char *doc : bad) {
    SCOPED_TRACE(doc ? doc : "(null)");
    // Each round starts from a loaded tree, a set switch and an answered call, so the zeros
    // checked below must come from the refused load and not from a state that was empty anyway.
    ASSERT_EQ(load(R"({"exports":[{"path":"/ok","root":[{"name":"a"}]}]})"), 0);
    ASSERT_EQ(nx_fake_fault("jukebox", 3), 0);
    ASSERT_EQ(mount_null_rc(), 0);
    EXPECT_EQ(load(doc), -1);
    const fserver *F = nx_fake_state();
    EXPECT_EQ(nx_fake_loaded(), 0);
    EXPECT_EQ(F->nex, 0);
    EXPECT_EQ(F->nbyid, 0u);
    EXPECT_EQ(F->jukebox, 0);
    // The answered call above had raised this counter, so zero shows that a refused load clears
    // it. It is read before the next call.
    EXPECT_EQ(nx_fake_count(PROG_MOUNT, 0), 0);
    EXPECT_EQ(mount_null_rc(), -1);
    // The port mapper falls silent together with MOUNT: without a tree there is no reply at all,
    // not an RPC error.
    EXPECT_EQ(handle(111, rpc_call(8, PROG_PMAP, 2, 0)).rc, -1);
  }
}

// An empty array is a valid document, unlike a missing "exports" or one of another type: the
// server counts as loaded and answers calls. Unknown members such as "ignored" are passed over.
TEST(SimLoad, EmptyExportsLoadWithoutExports) {
  ASSERT_EQ(load(R"({"exports":[],"ignored":1})"), 0);
  EXPECT_EQ(nx_fake_loaded(), 1);
  EXPECT_EQ(nx_fake_state()->nex, 0);
  EXPECT_EQ(mount_null_rc(), 0);
}

TEST(SimLoad, ExportElements) {
  // Each element of the array makes an export, whatever its type, so five elements give five. A
  // missing or non-string path falls back to "/".
  ASSERT_EQ(load(R"({"exports":["bare",{},7,{"path":"/m","groups":["a",1,"b",null]},
                     {"path":5,"groups":"x"}]})"),
            0);
  const fserver *F = nx_fake_state();
  ASSERT_EQ(F->nex, 5);
  const char *paths[] = {"/", "/", "/", "/m", "/"};
  for (int i = 0; i < 5; i++) {
    EXPECT_STREQ(F->ex[i].path, paths[i]);
    ASSERT_NE(F->ex[i].root, nullptr);
    EXPECT_EQ(F->ex[i].root->type, NF3DIR);
    EXPECT_EQ(F->ex[i].root->nkids, 0);
    EXPECT_EQ(F->ex[i].root->parent, nullptr);
    EXPECT_EQ(F->ex[i].root->mtime, 1700000000u);
    // Ids start at 1001 and an export's root takes one even when it has no children, so the five
    // roots get 1001 to 1005.
    EXPECT_EQ(F->ex[i].root->fileid, 1001u + static_cast<uint64_t>(i));
  }
  // Of the four elements two are strings, and these are stored without gaps: "b" stands third in
  // the document but at index 1 here.
  ASSERT_EQ(F->ex[3].ng, 2);
  EXPECT_STREQ(F->ex[3].groups[0], "a");
  EXPECT_STREQ(F->ex[3].groups[1], "b");
  EXPECT_EQ(F->ex[4].ng, 0);
}

// A root given as an object lends its "children" and "generate" to the export's root directory,
// while its own name, text and size have no effect.
TEST(SimLoad, RootObjectGivesItsChildrenToTheRootDirectory) {
  ASSERT_EQ(load(R"({"exports":[{"root":{"name":"dropped","text":"zz","size":9,
      "children":[{"name":"a"},{"name":"b","children":[]}],"generate":2}}]})"),
            0);
  const fserver *F = nx_fake_state();
  const fnode *root = F->ex[0].root;
  EXPECT_EQ(name_of(root), "");
  EXPECT_EQ(root->type, NF3DIR);
  // Two listed children and then two generated files, which is why index 2 below is the first
  // generated one.
  ASSERT_EQ(root->nkids, 4);
  EXPECT_EQ(name_of(root->kids[0]), "a");
  // The object was given an id before its children were read: root 1001, object 1002, "a" 1003.
  EXPECT_EQ(root->kids[0]->fileid, root->fileid + 2);
  EXPECT_EQ(name_of(root->kids[2]), "f000000.bin");
  for (int i = 0; i < root->nkids; i++)
    EXPECT_EQ(root->kids[i]->parent, root);
  // The object node left the registry; nothing in it carries id 1002.
  EXPECT_EQ(F->nbyid, 5u);
  // Six ids were given out, 1001 to 1006, and the dropped one is not used again, so this stands
  // one above the five nodes in the registry.
  EXPECT_EQ(F->next_id, 6u);
  for (size_t i = 0; i < F->nbyid; i++)
    EXPECT_NE(F->byid[i]->fileid, 1002u);
  unsigned char fh[NX_FAKE_FH_LEN];
  // The handle ends in the file id with the low byte at index 15. The root's id 1001 is 0x3E9, so
  // changing that one byte asks for 1002 while the rest of the handle stays valid.
  nx_fake_fh(root, fh);
  fh[15] = 0xEA; // 1002 = 0x3EA
  EXPECT_EQ(nx_fake_by_fh(fh, sizeof fh), nullptr);
}

// A string, an empty array and an object without "children" all leave a root directory that exists
// and has no entries.
TEST(SimLoad, RootOtherThanArrayOrObjectLeavesTheExportEmpty) {
  ASSERT_EQ(load(R"({"exports":[{"root":"x"},{"root":[]},{"root":{"text":"t"}}]})"), 0);
  const fserver *F = nx_fake_state();
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(F->ex[i].root->nkids, 0);
}

// Where members compete, "children" wins over "symlink", "symlink" over "text", and "text" over
// "size". A member whose value has the wrong type leaves the default in place, as node "w" shows,
// and does not make the load fail.
TEST(SimLoad, NodeMemberRules) {
  ASSERT_EQ(load(R"({"exports":[{"root":[
      {"name":"d","children":[],"text":"x","symlink":"y"},
      {"name":"l","symlink":"target/x","text":"t"},
      {"name":"t","text":"a\u0000b","size":99},
      {"name":"s","size":-1},
      {"name":"m","mtime":4294967297},
      {"name":"w","mtime":"5","size":1.5,"deny":1,"children":{}},
      {"name":"x","deny":true,"generate":3},
      42, {}, {"name":7}
  ]}]})"),
            0);
  const fnode *d = node_at(0, "d");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->type, NF3DIR);
  EXPECT_EQ(d->size, 0u);
  EXPECT_EQ(d->text, nullptr);
  const fnode *l = node_at(0, "l");
  EXPECT_EQ(l->type, NF3LNK);
  EXPECT_STREQ(l->target, "target/x");
  // The size of a link is the length of its target: "target/x" has 8 bytes.
  EXPECT_EQ(l->size, 8u);
  EXPECT_EQ(l->text, nullptr);
  const fnode *t = node_at(0, "t");
  EXPECT_EQ(t->type, NF3REG);
  // The text's own length replaces the size of 99. The zero byte in the middle counts, so the
  // length has to come from textn and not from a search for a terminator.
  EXPECT_EQ(t->size, 3u);
  ASSERT_EQ(t->textn, 3u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(t->text), 3), std::string("a\0b", 3));
  // -1 is carried into the unsigned 64-bit size and wraps to the largest value.
  EXPECT_EQ(node_at(0, "s")->size, UINT64_MAX);
  // 4294967297 is 2^32 + 1; the 32-bit mtime keeps the low bits, which leaves 1.
  EXPECT_EQ(node_at(0, "m")->mtime, 1u);
  const fnode *w = node_at(0, "w");
  EXPECT_EQ(w->type, NF3REG);
  EXPECT_EQ(w->mtime, 1700000000u);
  EXPECT_EQ(w->size, 0u);
  EXPECT_EQ(w->deny, 0);
  const fnode *x = node_at(0, "x");
  EXPECT_EQ(x->deny, 1);
  EXPECT_EQ(x->type, NF3REG); // "generate" needs a "children" array
  EXPECT_EQ(x->nkids, 0);
  const fnode *root = nx_fake_state()->ex[0].root;
  ASSERT_EQ(root->nkids, 10);
  // The last three elements (42, an empty object and a name that is a number) still become regular
  // files. Their name is a buffer of length zero, not a null pointer.
  for (int i = 7; i < 10; i++) {
    const fnode *k = root->kids[i];
    EXPECT_EQ(k->type, NF3REG);
    EXPECT_EQ(k->namen, 0u);
    ASSERT_NE(k->name, nullptr);
    EXPECT_EQ(k->size, 0u);
    EXPECT_EQ(k->mtime, 1700000000u);
  }
}

TEST(SimLoad, HexNames) {
  struct row {
    const char *json;
    // Tells a node with an empty name from one without a name buffer: a bad digit leaves the
    // pointer null, while "hex:" and a lone digit give an empty name. An odd digit at the end is
    // dropped, so "616" gives the one byte 0x61.
    bool named;
    std::string bytes;
  } rows[] = {
      {"hex:41ff00", true, std::string("A\xff\0", 3)},
      {"hex:4", true, ""},
      {"hex:", true, ""},
      {"hex:zz", false, ""},
      {"hex:4g", false, ""},
      {"hex:AbCd", true, "\xab\xcd"},
      {"hex:616", true, "a"},
      {"Hex:41", true, "Hex:41"},
      {"plain", true, "plain"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.json);
    std::string doc = std::string(R"({"exports":[{"root":[{"name":")") + r.json + R"("}]}]})";
    ASSERT_EQ(load(doc.c_str()), 0);
    const fnode *n = nx_fake_state()->ex[0].root->kids[0];
    // name_of gives an empty string for a null name as well as for an empty one, so the pointer
    // needs a check of its own.
    EXPECT_EQ(n->name != nullptr, r.named);
    EXPECT_EQ(name_of(n), r.bytes);
    EXPECT_EQ(n->namen, r.bytes.size());
  }
}

TEST(SimLoad, GeneratedFiles) {
  ASSERT_EQ(load(R"({"exports":[{"root":[{"name":"g","children":[{"name":"first"}],"generate":3},
      {"name":"p","children":[],"generate":2,"prefix":"clip-"},
      {"name":"long","children":[],"generate":1,"prefix":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
      {"name":"neg","children":[],"generate":-4},
      {"name":"str","children":[],"generate":"3"}]}]})"),
            0);
  const fnode *g = node_at(0, "g");
  ASSERT_EQ(g->nkids, 4);
  EXPECT_EQ(name_of(g->kids[0]), "first");
  for (int i = 0; i < 3; i++) {
    // Generated files come after the listed children, so file i stands at index 1 + i. The number
    // i also sets its size and is added to the default mtime.
    const fnode *f = g->kids[1 + i];
    EXPECT_EQ(name_of(f), "f00000" + std::to_string(i) + ".bin");
    EXPECT_EQ(f->type, NF3REG);
    EXPECT_EQ(f->size, static_cast<uint64_t>(i));
    EXPECT_EQ(f->mtime, 1700000000u + static_cast<uint32_t>(i));
    EXPECT_EQ(f->parent, g);
    EXPECT_EQ(f->fileid, g->kids[0]->fileid + 1 + static_cast<uint64_t>(i));
  }
  // The prefix takes the place of the "f"; the six-digit number and ".bin" stay.
  EXPECT_EQ(name_of(node_at(0, "p")->kids[1]), "clip-000001.bin");
  const fnode *lg = node_at(0, "long")->kids[0];
  // Names are cut at 63 bytes. This prefix alone fills them, so the number and the suffix are
  // lost.
  EXPECT_EQ(lg->namen, 63u);
  EXPECT_EQ(name_of(lg), std::string(63, 'a'));
  // A negative count and a count written as a string both generate nothing.
  EXPECT_EQ(node_at(0, "neg")->nkids, 0);
  EXPECT_EQ(node_at(0, "str")->nkids, 0);
}

TEST(SimLoad, GenerationIsCappedAt200000) {
  // The second count is the largest signed 64-bit value and has to end at the same cap as 500000.
  ASSERT_EQ(load(R"({"exports":[{"root":[{"name":"big","children":[],"generate":500000},
      {"name":"huge","children":[{"name":"x"}],"generate":9223372036854775807},
      {"name":"after"}]}]})"),
            0);
  const fnode *big = node_at(0, "big");
  ASSERT_EQ(big->nkids, 200000);
  EXPECT_EQ(name_of(big->kids[199999]), "f199999.bin");
  EXPECT_EQ(big->kids[199999]->size, 199999u);
  // The cap counts generated files alone, so the listed child comes on top of it: 1 + 200000.
  EXPECT_EQ(node_at(0, "huge")->nkids, 200001);
  // Ids run on across both directories: root, big, 200000 files, huge, x, 200000 files, after.
  EXPECT_EQ(node_at(0, "after")->fileid, 1001u + 1 + 1 + 200000 + 1 + 1 + 200000);
}

TEST(SimLoad, FileIdsArePreOrder) {
  ASSERT_EQ(load(R"({"exports":[
      {"path":"/a","root":[{"name":"d1","children":[{"name":"d2","children":[{"name":"f"}],"generate":1},
                                                     {"name":"g"}],"generate":1},
                           {"name":"h"}]},
      {"path":"/b","root":[{"name":"i"}]}]})"),
            0);
  // A node gets its id before its children, and a folder's generated files get theirs after all
  // that is listed in it. So d2 and its content take 1003 to 1005 before "g" gets 1006 and d1's
  // own generated file 1007. The count runs on into the second export.
  struct row {
    int ex;
    const char *path;
    uint64_t id;
  } rows[] = {
      {0, "", 1001},
      {0, "d1", 1002},
      {0, "d1/d2", 1003},
      {0, "d1/d2/f", 1004},
      {0, "d1/d2/f000000.bin", 1005},
      {0, "d1/g", 1006},
      {0, "d1/f000000.bin", 1007},
      {0, "h", 1008},
      {1, "", 1009},
      {1, "i", 1010},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.path);
    const fnode *n = node_at(r.ex, r.path);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->fileid, r.id);
    // The handle must lead back to the very same node, not merely to one with an equal id.
    unsigned char fh[NX_FAKE_FH_LEN];
    nx_fake_fh(n, fh);
    EXPECT_EQ(nx_fake_by_fh(fh, sizeof fh), n);
  }
  const fserver *F = nx_fake_state();
  ASSERT_EQ(F->nbyid, 10u);
  // The registry is in id order without gaps here, so index i holds id 1001 + i.
  for (size_t i = 0; i < F->nbyid; i++)
    EXPECT_EQ(F->byid[i]->fileid, 1001 + i);
  EXPECT_EQ(node_at(0, "d1/d2")->parent, node_at(0, "d1"));
}

TEST(SimLoad, DeeplyNestedDocumentLoads) {
  std::string doc = R"({"exports":[{"root":[)";
  // Deep enough to show up recursion that costs stack for each level. The 20000 folders and the
  // export's root make 20001 nodes.
  const int depth = 20000;
  for (int i = 0; i < depth; i++)
    doc += R"({"name":"d","children":[)";
  for (int i = 0; i < depth; i++)
    doc += "]}";
  doc += "]}]}";
  ASSERT_EQ(load(doc.c_str()), 0);
  EXPECT_EQ(nx_fake_state()->nbyid, static_cast<size_t>(depth) + 1);
  // Replaces the deep tree, so whatever a load does with the former tree runs at this depth too.
  ASSERT_EQ(load(R"({"exports":[]})"), 0);
}

TEST(SimLoad, CountersAndSwitchNames) {
  ASSERT_EQ(load(R"({"exports":[]})"), 0);
  EXPECT_EQ(nx_fake_count(PROG_NFS, 1), 0);
  // -1 means there is no such counter, which differs from 0 for a procedure not called yet.
  // Procedure 32, a negative number and an unknown program all give it.
  EXPECT_EQ(nx_fake_count(PROG_NFS, 32), -1);
  EXPECT_EQ(nx_fake_count(PROG_NFS, -1), -1);
  EXPECT_EQ(nx_fake_count(4, 0), -1);
  const char *names[] = {"noplus",   "jukebox",   "stale",       "tooweak",     "drop",
                         "garbage",  "page",      "verf_change", "mount_deny",  "bad_count",
                         "huge_len", "pmap_dead", "nfs_v4_only", "reset_counts"};
  for (const char *n : names)
    EXPECT_EQ(nx_fake_fault(n, 0), 0) << n;
  // Names must match exactly, in full and in case; an unknown or null name changes nothing and
  // returns -1.
  EXPECT_EQ(nx_fake_fault("pages", 1), -1);
  EXPECT_EQ(nx_fake_fault("PAGE", 1), -1);
  EXPECT_EQ(nx_fake_fault(nullptr, 1), -1);
  // The value is stored as given, without a range check.
  EXPECT_EQ(nx_fake_fault("page", -7), 0);
  EXPECT_EQ(nx_fake_state()->page, -7);

  ASSERT_EQ(mount_null_rc(), 0);
  ASSERT_EQ(mount_null_rc(), 0);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, 0), 2);
  // This name acts at once instead of storing a value; the 99 has no meaning.
  EXPECT_EQ(nx_fake_fault("reset_counts", 99), 0);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, 0), 0);
  EXPECT_EQ(nx_fake_state()->page, -7); // reset_counts touches nothing else
}

TEST(SimLoad, ALoadResetsSwitchesAndCounters) {
  ASSERT_EQ(load(R"({"exports":[]})"), 0);
  const char *names[] = {"noplus",   "jukebox",   "stale",       "tooweak",    "drop",
                         "garbage",  "page",      "verf_change", "mount_deny", "bad_count",
                         "huge_len", "pmap_dead", "nfs_v4_only"};
  for (const char *n : names)
    ASSERT_EQ(nx_fake_fault(n, 5), 0);
  // These three would swallow, spoil or reject the MOUNT call below, which has to be answered so
  // that the counter is above zero before the second load.
  ASSERT_EQ(nx_fake_fault("drop", 0), 0);
  ASSERT_EQ(nx_fake_fault("garbage", 0), 0);
  ASSERT_EQ(nx_fake_fault("tooweak", 0), 0);
  ASSERT_EQ(mount_null_rc(), 0);
  ASSERT_EQ(load(R"({"exports":[]})"), 0);
  const fserver *F = nx_fake_state();
  // The OR is zero only if each of the twelve switches is zero, so one comparison covers them all.
  EXPECT_EQ(F->noplus | F->jukebox | F->stale | F->tooweak | F->drop | F->garbage | F->verf_change |
                F->mount_deny | F->bad_count | F->huge_len | F->pmap_dead | F->nfs_v4_only,
            0);
  // The page size and the ports go back to defaults other than zero, so they are checked apart
  // from the switches above.
  EXPECT_EQ(F->page, 50);
  EXPECT_EQ(F->mount_port, 20048);
  EXPECT_EQ(F->nfs_port, 2049);
  EXPECT_EQ(nx_fake_count(PROG_MOUNT, 0), 0);
  // The value is copied because F points at the live state: the second load acts on the same
  // object, and its boot value has to survive that.
  uint32_t boot = F->boot;
  ASSERT_EQ(load(R"({"exports":[]})"), 0);
  EXPECT_EQ(F->boot, boot);
}

} // namespace
