// The runtime handler through the exported table, over the simulated server's I/O
// table and over host tables that wrap or break it.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "common/trees.h"
#include "host/host_dl.h"

using namespace hosttest;
using namespace kvtrees;

namespace {

// Calls the handler's validate, list, stream_url and download entries and compares the return code
// together with the JSON text left in the caller's buffer. Unlike an opened backend, the handler
// keeps no session: each call gets the I/O table, the settings and the buffer. The fixture loads
// the tree, fills the buffer with a marker byte and passes the simulated table. Some tests replace
// that table with none, with an empty one, or with a counting wrapper that can be told to fail.
const char *kSettings = R"({"HostName":"nas"})";

// A host I/O table that forwards to the library's simulated one and counts requests.
struct counting_io {
  kelvane_io io{};
  // Borrowed, not owned: the wrapped table must outlive this object.
  const kelvane_io *inner = nullptr;
  int posts = 0;
  bool fail = false;

  // Counts the request before deciding whether to fail it, so refused requests are counted too. A
  // refusal returns -1 without touching the output arguments.
  static int post(void *ctx, const char *url, const char *body, const char *ct, char **out_body,
                  long *status, char **err) {
    auto *self = static_cast<counting_io *>(ctx);
    self->posts++;
    if (self->fail) return -1;
    return self->inner->http_post(self->inner->ctx, url, body, ct, out_body, status, err);
  }
  // The buffers come from the inner table's http_post, so they must go back to that same table,
  // with its own context.
  static void free_buf(void *ctx, void *p) {
    auto *self = static_cast<counting_io *>(ctx);
    self->inner->free_buf(self->inner->ctx, p);
  }
  explicit counting_io(const kelvane_io *in) : inner(in) {
    // The table points back at this object, so the object must stay where it was built; a copy
    // would still count into the original.
    io.ctx = this;
    io.http_post = post;
    io.free_buf = free_buf;
  }
};

class Handler : public ::testing::Test {
protected:
  const kvrch_handler *h = nullptr;
  const kelvane_io *io = nullptr;
  char out[8192];

  void SetUp() override {
    KV_REQUIRE_LIB();
    ASSERT_EQ(L().kvnfsc_use_fake(kAdapterTree), 0);
    // The handler never uses the library's own transport selection.
    ASSERT_EQ(L().kvnfsc_use_sockets(), 0);
    h = L().kvrch_get();
    io = L().kvnfsc_io_fake();
    // The marker lets a test tell "nothing was written" from "an empty text was written".
    memset(out, 'Z', sizeof out);
  }
  void TearDown() override {
    if (L().h) L().kvnfsc_fake_set_fault("mount_deny", 0);
  }
  // Needs a terminator in the buffer, which the marker fill does not contain. Use it only after a
  // call that should have written a text, and untouched() where nothing should have been.
  std::string text() const { return std::string(out); }
  bool untouched() const {
    for (char c : out)
      if (c != 'Z') return false;
    return true;
  }
};

TEST_F(Handler, TableIsConstant) {
  EXPECT_EQ(L().kvrch_get(), h);
  EXPECT_STREQ(h->runtime_type, "NFS");
  EXPECT_EQ(h->caps, 0x23u);
  EXPECT_NE(h->validate, nullptr);
  EXPECT_NE(h->list, nullptr);
  EXPECT_NE(h->stream_url, nullptr);
  EXPECT_NE(h->download, nullptr);
}

// Checks the form of a version 4 UUID: 36 characters, hyphens at positions 8, 13, 18 and 23, and
// lower-case hexadecimal digits elsewhere. Position 14 holds the version "4" and position 19 the
// variant, one of 8, 9, a or b.
void expect_guid(const std::string &id) {
  ASSERT_EQ(id.size(), 36u) << id;
  for (size_t i = 0; i < id.size(); i++) {
    if (i == 8 || i == 13 || i == 18 || i == 23)
      EXPECT_EQ(id[i], '-') << id;
    else
      EXPECT_TRUE(strchr("0123456789abcdef", id[i]) != nullptr) << id;
  }
  EXPECT_EQ(id[14], '4') << id;
  EXPECT_TRUE(strchr("89ab", id[19]) != nullptr) << id;
}

TEST_F(Handler, ValidateGivesANewIdentifierUnlessOneIsThere) {
  ASSERT_EQ(h->validate(io, kSettings, out, sizeof out), KVRCH_OK);
  std::string first = text();
  const std::string prefix = R"({"RuntimeType":"NFS","ID":")";
  ASSERT_EQ(first.compare(0, prefix.size(), prefix), 0) << first;
  // The reply is the prefix, 36 characters of identifier and the two closing characters, so the
  // exact length rules out further members.
  ASSERT_EQ(first.size(), prefix.size() + 36 + 2) << first;
  EXPECT_EQ(first.substr(first.size() - 2), "\"}");
  std::string id1 = first.substr(prefix.size(), 36);
  expect_guid(id1);
  ASSERT_EQ(h->validate(io, kSettings, out, sizeof out), KVRCH_OK);
  std::string id2 = text().substr(prefix.size(), 36);
  expect_guid(id2);
  EXPECT_NE(id1, id2);

  // Only a non-empty string counts as an identifier, and with a repeated key the first one
  // decides: "mine" followed by "" keeps it, while "" followed by "later" yields a new one. An
  // identifier that is kept is not repeated in the reply.
  struct row {
    const char *settings;
    bool new_id;
  } rows[] = {
      {R"({"HostName":"nas","ID":"mine"})", false},
      {R"({"ID":"mine","HostName":"nas","ID":""})", false},
      {R"({"HostName":"nas","ID":""})", true},
      {R"({"HostName":"nas","ID":5})", true},
      {R"({"HostName":"nas","ID":null})", true},
      {R"({"HostName":"nas","ID":"","ID":"later"})", true},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.settings);
    ASSERT_EQ(h->validate(io, r.settings, out, sizeof out), KVRCH_OK);
    if (r.new_id) {
      ASSERT_EQ(text().compare(0, prefix.size(), prefix), 0) << text();
      expect_guid(text().substr(prefix.size(), 36));
    } else {
      EXPECT_EQ(text(), R"({"RuntimeType":"NFS"})");
    }
  }
}

TEST_F(Handler, ValidateOfAServerWithoutExports) {
  ASSERT_EQ(L().kvnfsc_use_fake(R"({"exports":[]})"), 0);
  // Validation needs at least one export to succeed, while listing the root of the same server is
  // a success with an empty array.
  EXPECT_EQ(h->validate(io, kSettings, out, sizeof out), KVRCH_E_NOTFOUND);
  EXPECT_EQ(text(), R"({"error":"the server exports nothing to this client"})");
  ASSERT_EQ(h->list(io, kSettings, "/", out, sizeof out), KVRCH_OK);
  EXPECT_EQ(text(), R"({"path":"/","items":[]})");
}

// Each call mounts what it needs and unmounts it before returning.
TEST_F(Handler, CallsLeaveNothingMounted) {
  auto umounts = [] { return L().kvnfsc_fake_calls(100005, 3); };
  auto mounts = [] { return L().kvnfsc_fake_calls(100005, 1); };
  int64_t m0 = mounts(), u0 = umounts();
  ASSERT_EQ(h->list(io, kSettings, "/srv/media//Movies", out, sizeof out), KVRCH_OK);
  EXPECT_EQ(mounts() - m0, 1);
  EXPECT_EQ(umounts() - u0, 1);
  ASSERT_EQ(h->stream_url(io, kSettings, R"({"path":"/data///f.txt"})", out, sizeof out), KVRCH_OK);
  EXPECT_EQ(mounts() - m0, 2);
  EXPECT_EQ(umounts() - u0, 2);
  EXPECT_EQ(h->stream_url(io, kSettings, R"({"path":"/data///d"})", out, sizeof out),
            KVRCH_E_NOTFOUND);
  // The refused call counts as well: "d" is a folder, which is only found out after mounting, and
  // the mount is still released on the way out.
  EXPECT_EQ(umounts() - u0, 3);
  ASSERT_EQ(h->list(io, kSettings, "/", out, sizeof out), KVRCH_OK);
  ASSERT_EQ(h->validate(io, kSettings, out, sizeof out), KVRCH_OK);
  EXPECT_EQ(mounts() - m0, 3) << "exports need no mount";
  EXPECT_EQ(umounts() - u0, 3);
}

TEST_F(Handler, ErrorObjectsCarryTheMessage) {
  // Zero-initialised, so its http_post is null: a table is there, but it cannot send anything.
  kelvane_io no_post{};
  // The lambdas capture nothing, so they convert to plain function pointers and one loop can call
  // different entries. A null io in a row stands for the fixture's table, which is why the row
  // testing a null table passes nullptr itself.
  struct row {
    const char *what;
    int (*call)(const kvrch_handler *, const kelvane_io *, char *, int);
    const kelvane_io *io;
    int code;
    const char *json;
  } rows[] = {
      {"settings not JSON",
       [](const kvrch_handler *hh, const kelvane_io *i, char *o, int c) {
         return hh->validate(i, "{not json", o, c);
       },
       nullptr, KVRCH_E_CONFIG, R"({"error":"settings: not JSON"})"},
      {"settings without host",
       [](const kvrch_handler *hh, const kelvane_io *i, char *o, int c) {
         return hh->list(i, R"({"Path":"/x"})", "", o, c);
       },
       nullptr, KVRCH_E_CONFIG, R"({"error":"settings: HostName is required"})"},
      {"NULL settings",
       [](const kvrch_handler *hh, const kelvane_io *i, char *o, int c) {
         return hh->stream_url(i, nullptr, "{}", o, c);
       },
       nullptr, KVRCH_E_CONFIG, R"({"error":"settings: NULL"})"},
      {"no I/O table",
       [](const kvrch_handler *hh, const kelvane_io *, char *o, int c) {
         return hh->validate(nullptr, R"({"HostName":"nas"})", o, c);
       },
       nullptr, KVRCH_E_NETWORK, R"({"error":"no transport installed"})"},
      {"table without http_post",
       [](const kvrch_handler *hh, const kelvane_io *i, char *o, int c) {
         return hh->list(i, R"({"HostName":"nas"})", nullptr, o, c);
       },
       &no_post, KVRCH_E_NETWORK, R"({"error":"no transport installed"})"},
      {"bad host name",
       [](const kvrch_handler *hh, const kelvane_io *i, char *o, int c) {
         return hh->list(i, R"({"HostName":"a/b"})", nullptr, o, c);
       },
       nullptr, KVRCH_E_CONFIG, R"({"error":"host contains an invalid character"})"},
      {"download",
       [](const kvrch_handler *hh, const kelvane_io *, char *o, int c) {
         return hh->download(nullptr, nullptr, nullptr, o, c);
       },
       nullptr, KVRCH_E_NOTSUPPORTED, R"({"error":"NFS has no download capability"})"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.what);
    const kelvane_io *use = r.io ? r.io : io;
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(r.call(h, use, out, sizeof out), r.code);
    EXPECT_EQ(text(), r.json);
    // An error object that does not fit is not delivered; the code stays.
    memset(out, 'Z', sizeof out);
    // The capacity equals the text length, so only the terminator lacks room. Here the code of the
    // original error is kept, not replaced by the buffer error that a successful call would give.
    EXPECT_EQ(r.call(h, use, out, static_cast<int>(strlen(r.json))), r.code);
    EXPECT_TRUE(untouched());
    // A null buffer, a capacity of 0 and a negative capacity are all treated as no room, and none
    // changes the returned code.
    EXPECT_EQ(r.call(h, use, nullptr, 100), r.code);
    EXPECT_EQ(r.call(h, use, out, 0), r.code);
    EXPECT_EQ(r.call(h, use, out, -5), r.code);
    EXPECT_TRUE(untouched());
  }
}

TEST_F(Handler, ListGivesTheListingDocument) {
  // The common tail of the three replies below; only the "path" member differs, since it repeats
  // the argument, with null written as "". Exports have no "mtime_ms" member here, while folders
  // inside an export do.
  const std::string exports =
      R"("items":[{"name":"srv∕media","path":"/srv/media//","folder":true,"size":-1},)"
      R"({"name":"∕","path":"///","folder":true,"size":-1},)"
      R"({"name":"data∕","path":"/data///","folder":true,"size":-1}]})";
  ASSERT_EQ(h->list(io, kSettings, nullptr, out, sizeof out), KVRCH_OK);
  EXPECT_EQ(text(), R"({"path":"",)" + exports);
  ASSERT_EQ(h->list(io, kSettings, "", out, sizeof out), KVRCH_OK);
  EXPECT_EQ(text(), R"({"path":"",)" + exports);
  ASSERT_EQ(h->list(io, kSettings, "/", out, sizeof out), KVRCH_OK);
  EXPECT_EQ(text(), R"({"path":"/",)" + exports);

  ASSERT_EQ(h->list(io, kSettings, "/data///", out, sizeof out), KVRCH_OK);
  EXPECT_EQ(text(),
            R"({"path":"/data///","items":[)"
            R"({"name":"d","path":"/data///d","folder":true,"size":-1,"mtime_ms":1700000000123},)"
            R"({"name":"f.txt","path":"/data///f.txt","folder":false,"size":3,)"
            R"("mtime_ms":1700000123123,"locator":"nfs://nas/data/f.txt"}]})");
  // The path in the reply is repeated as given, trailing slash included, although the paths of
  // listed items are written in one spelling.
  ASSERT_EQ(h->list(io, kSettings, "/srv/media//Movies/Sub/", out, sizeof out), KVRCH_OK);
  EXPECT_EQ(text(), R"({"path":"/srv/media//Movies/Sub/","items":[]})");
  ASSERT_EQ(h->list(io, kSettings, "/srv/media//Movies", out, sizeof out), KVRCH_OK);
  EXPECT_NE(text().find(R"("name":"link","path":"/srv/media//Movies/link","folder":false,)"
                        R"("size":12,"mtime_ms":1700000000123})"),
            std::string::npos)
      << "a symbolic link has no locator";
  EXPECT_EQ(text().find(".hidden"), std::string::npos);

  // Exactly big enough, then one byte short: whole text or nothing.
  size_t need = strlen(out) + 1;
  memset(out, 'Z', sizeof out);
  ASSERT_EQ(h->list(io, kSettings, "/srv/media//Movies", out, static_cast<int>(need)), KVRCH_OK);
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(h->list(io, kSettings, "/srv/media//Movies", out, static_cast<int>(need - 1)),
            KVRCH_E_BUFFER);
  EXPECT_TRUE(untouched());
  EXPECT_EQ(h->list(io, kSettings, "/srv/media//Movies", nullptr, 8192), KVRCH_E_BUFFER);
}

TEST_F(Handler, ListFailuresMapToHandlerCodes) {
  // A null json is for the row whose message is not fixed; there only the first 10 characters, the
  // opening of an error object, are compared. A path with ".." is "not found" for the handler,
  // whereas the backend calls it invalid.
  struct row {
    const char *settings, *folder;
    int code;
    const char *json;
  } rows[] = {
      {kSettings, "srv//x", KVRCH_E_NOTFOUND, R"({"error":"no such folder"})"},
      {kSettings, "/srv/media//nope", KVRCH_E_NOTFOUND, R"({"error":"LOOKUP: NFS3ERR_NOENT"})"},
      {kSettings, "/srv/media//top.txt", KVRCH_E_NOTFOUND, R"({"error":"not a directory"})"},
      {kSettings, "/srv/media//a/../b", KVRCH_E_NOTFOUND,
       R"({"error":"'..' is not allowed in a path"})"},
      {kSettings, "/srv/media//denied", KVRCH_E_AUTH, nullptr},
      {R"({"HostName":"nas","Path":"/data/"})", "/srv/media//", KVRCH_E_NOTFOUND,
       R"({"error":"no such folder"})"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.folder);
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(h->list(io, r.settings, r.folder, out, sizeof out), r.code);
    if (r.json)
      EXPECT_EQ(text(), r.json);
    else
      EXPECT_EQ(text().compare(0, 10, R"({"error":")"), 0) << text();
  }
  ASSERT_EQ(L().kvnfsc_fake_set_fault("mount_deny", 1), 0);
  // A refused mount and a folder the server will not open give the same code, but only calls that
  // enter an export need a mount.
  EXPECT_EQ(h->list(io, kSettings, "/data///", out, sizeof out), KVRCH_E_AUTH);
  EXPECT_EQ(h->list(io, kSettings, "/", out, sizeof out), KVRCH_OK) << "exports need no mount";
}

TEST_F(Handler, StreamUrlOfAFile) {
  // Only "path" is used from the entry; the other members, whatever their type, are passed over.
  ASSERT_EQ(h->stream_url(io, kSettings,
                          R"({"name":"ignored","path":"/srv/media//Movies/Big Film.mkv","x":[1]})",
                          out, sizeof out),
            KVRCH_OK);
  EXPECT_EQ(text(), R"({"url":"nfs://nas/srv/media/Movies/Big%20Film.mkv","size":14,)"
                    R"("mtime_ms":1700000000123})");
  ASSERT_EQ(h->stream_url(io, R"({"HostName":"::1","NFSPort":2049,"UserID":7})",
                          R"({"path":"///a+b.mkv"})", out, sizeof out),
            KVRCH_OK);
  EXPECT_EQ(text(), R"({"url":"nfs://[::1]:2049/a%2Bb.mkv?nfsport=2049&uid=7","size":2,)"
                    R"("mtime_ms":1700000000123})");
  ASSERT_EQ(h->stream_url(io, kSettings, R"({"path":"/srv/media//Movies\\caf\u00e9.mkv"})", out,
                          sizeof out),
            KVRCH_OK);
  EXPECT_EQ(text(), R"({"url":"nfs://nas/srv/media/Movies/caf%C3%A9.mkv","size":8,)"
                    R"("mtime_ms":1700000000123})");
  size_t need = strlen(out) + 1;
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(h->stream_url(io, kSettings, R"({"path":"/srv/media//Movies\\caf\u00e9.mkv"})", out,
                          static_cast<int>(need - 1)),
            KVRCH_E_BUFFER);
  EXPECT_TRUE(untouched());
}

TEST_F(Handler, StreamUrlRefusals) {
  // An entry without a usable path is a configuration error, and a repeated "path" is judged by
  // its first value, so the number 5 is not rescued by the string after it. A folder and a
  // symbolic link share one message but differ in code: the folder is "not found", the link a
  // configuration error.
  struct row {
    const char *entry;
    int code;
    const char *json;
  } rows[] = {
      {nullptr, KVRCH_E_CONFIG, R"({"error":"entry has no path"})"},
      {"", KVRCH_E_CONFIG, R"({"error":"entry has no path"})"},
      {"not json", KVRCH_E_CONFIG, R"({"error":"entry has no path"})"},
      {"{}", KVRCH_E_CONFIG, R"({"error":"entry has no path"})"},
      {R"(["path"])", KVRCH_E_CONFIG, R"({"error":"entry has no path"})"},
      {R"({"name":"x"})", KVRCH_E_CONFIG, R"({"error":"entry has no path"})"},
      {R"({"path":5})", KVRCH_E_CONFIG, R"({"error":"entry has no path"})"},
      {R"({"path":5,"path":"/srv/media//top.txt"})", KVRCH_E_CONFIG,
       R"({"error":"entry has no path"})"},
      {R"({"path":"/srv/media//Movies"})", KVRCH_E_NOTFOUND, R"({"error":"not a regular file"})"},
      {R"({"path":"/srv/media//"})", KVRCH_E_NOTFOUND, R"({"error":"not a regular file"})"},
      {R"({"path":"/srv/media//Movies/link"})", KVRCH_E_CONFIG,
       R"({"error":"not a regular file"})"},
      {R"({"path":""})", KVRCH_E_NOTFOUND, R"({"error":"the root is not a file"})"},
      {R"({"path":"/"})", KVRCH_E_NOTFOUND, R"({"error":"the root is not a file"})"},
      {R"({"path":"/srv/media"})", KVRCH_E_NOTFOUND, R"({"error":"no such item"})"},
      {R"({"path":"/srv/media//Movies/none.mkv"})", KVRCH_E_NOTFOUND,
       R"({"error":"LOOKUP: NFS3ERR_NOENT"})"},
  };
  for (const row &r : rows) {
    SCOPED_TRACE(r.entry ? r.entry : "(null)");
    memset(out, 'Z', sizeof out);
    EXPECT_EQ(h->stream_url(io, kSettings, r.entry, out, sizeof out), r.code);
    EXPECT_EQ(text(), r.json);
  }
}

TEST_F(Handler, EveryCallUsesTheTableItIsGiven) {
  counting_io c(io);
  ASSERT_EQ(h->list(&c.io, kSettings, "/srv/media//Movies", out, sizeof out), KVRCH_OK);
  EXPECT_GT(c.posts, 0);
  // Remembered so that the next check proves the second call sent requests of its own over the
  // table, not just that the total is above zero.
  int after_list = c.posts;
  ASSERT_EQ(h->stream_url(&c.io, kSettings, R"({"path":"/srv/media//top.txt"})", out, sizeof out),
            KVRCH_OK);
  EXPECT_GT(c.posts, after_list);
  // From here on the wrapper refuses each request, which must reach the caller as a network error
  // with an error object in the buffer.
  c.fail = true;
  memset(out, 'Z', sizeof out);
  EXPECT_EQ(h->validate(&c.io, kSettings, out, sizeof out), KVRCH_E_NETWORK);
  EXPECT_EQ(text().compare(0, 10, R"({"error":")"), 0) << text();
}

TEST_F(Handler, SuccessWithoutABufferIsABufferFailure) {
  // The work succeeds but the reply cannot be delivered, so the caller gets the buffer code and
  // not success, whether the buffer is null, has no capacity or is merely too short, as with the
  // 10 bytes at the end.
  EXPECT_EQ(h->validate(io, kSettings, nullptr, 0), KVRCH_E_BUFFER);
  EXPECT_EQ(h->list(io, kSettings, "/", out, 0), KVRCH_E_BUFFER);
  EXPECT_EQ(h->stream_url(io, kSettings, R"({"path":"/srv/media//top.txt"})", nullptr, 64),
            KVRCH_E_BUFFER);
  EXPECT_EQ(h->validate(io, kSettings, out, 10), KVRCH_E_BUFFER);
  EXPECT_TRUE(untouched());
}

} // namespace
