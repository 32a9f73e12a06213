// The HTTP bridge over a scripted host I/O table: the URL, body and content type it posts,
// every status and body outcome, and each buffer the table hands out given back once.
#include <set>
#include <string_view>

#include <gtest/gtest.h>

#include "transport/servers.h"

using namespace kvt;
using namespace std::literals;

namespace {

// A host table that answers every post as scripted, hands out heap copies of its texts
// (or, in static mode, texts it keeps itself) and counts what comes back through free_buf.
struct fake_io {
  int rc = 0;
  long status = 200;
  const char *body = nullptr;
  const char *err = nullptr;
  bool with_free = true;

  int posts = 0;
  std::string url, sent_body, content_type;
  std::set<void *> outstanding;
  int handed = 0, freed = 0, unknown_frees = 0;

  char *hand_out(const char *s) {
    if (!s) return nullptr;
    if (!with_free) return const_cast<char *>(s);
    char *p = strdup(s);
    outstanding.insert(p);
    ++handed;
    return p;
  }

  static int post(void *ctx, const char *url, const char *body, const char *ct, char **ob, long *st,
                  char **oe) {
    auto *f = static_cast<fake_io *>(ctx);
    ++f->posts;
    f->url = url;
    f->sent_body = body;
    f->content_type = ct;
    *ob = f->hand_out(f->body);
    *oe = f->hand_out(f->err);
    *st = f->status;
    return f->rc;
  }
  static void free_buf(void *ctx, void *p) {
    auto *f = static_cast<fake_io *>(ctx);
    if (f->outstanding.erase(p)) {
      ++f->freed;
      free(p);
    } else {
      ++f->unknown_frees;
    }
  }
  kelvane_io table() { return {this, nullptr, post, with_free ? free_buf : nullptr}; }
};

std::string b64(const bytes &b) {
  char *s = nx_b64enc(b.data(), b.size());
  std::string r = s;
  free(s);
  return r;
}

struct outcome_case {
  const char *name;
  int rc;
  long status;
  const char *body;
  const char *err;
  int want;
  const char *want_err;      // "" when err must stay as the caller left it
  std::string_view want_rep; // expected reply bytes, for results of 0
};

const outcome_case kOutcomes[] = {
    {"ok", 0, 200, "AAAABWhlbGxv", nullptr, 0, "", "\0\0\0\5hello"sv},
    {"ok, error text handed out too", 0, 200, "QUJD", "note", 0, "", "ABC"},
    {"empty body", 0, 200, "", nullptr, 0, "", ""},
    {"line breaks", 0, 200, "QUJD\r\nREVG\n", nullptr, 0, "", "ABCDEF"},
    {"URL-safe alphabet", 0, 200, "-_8", nullptr, 0, "", "\xfb\xff"},
    {"NULL body", 0, 200, nullptr, nullptr, -2, "transport returned a body that is not base64 RPC",
     ""},
    {"tab in body", 0, 200, "QU\tJD", nullptr, -2,
     "transport returned a body that is not base64 RPC", ""},
    {"401", 0, 401, "denied", "why", -4, "transport refused credentials (HTTP 401)", ""},
    {"403", 0, 403, nullptr, nullptr, -4, "transport refused credentials (HTTP 403)", ""},
    {"500", 0, 500, "oops", nullptr, -1, "transport status 500", ""},
    {"no exchange, with reason", -1, 0, "junk", "boom", -1, "transport failure: boom", ""},
    {"no exchange, no reason", 7, 0, nullptr, nullptr, -1, "transport failure: unknown", ""},
};

TEST(Bridge, StatusesBodiesAndBuffersGivenBack) {
  for (bool with_free : {true, false}) {
    for (const outcome_case &c : kOutcomes) {
      SCOPED_TRACE(std::string(c.name) + (with_free ? "" : ", table without free_buf"));
      fake_io io;
      io.rc = c.rc;
      io.status = c.status;
      io.body = c.body;
      io.err = c.err;
      io.with_free = with_free;
      kelvane_io table = io.table();
      tx_guard t(nx_tx_io(&table));
      ASSERT_NE(t.t, nullptr);
      replies rep(1);
      ASSERT_EQ(nbuf_puts(&rep[0], "stale"), 0);
      bytes req = msg(5, 9);
      int r = call_one(t.t, "nas", 2049, 0, 1000, req, &rep[0]);
      EXPECT_EQ(r, c.want);
      EXPECT_STREQ(last_err(), c.want_err);
      if (c.want == 0) EXPECT_EQ(nbuf_bytes(rep[0]), bytes(c.want_rep.begin(), c.want_rep.end()));
      EXPECT_EQ(io.posts, 1);
      EXPECT_TRUE(io.outstanding.empty()) << io.outstanding.size() << " not given back";
      EXPECT_EQ(io.freed, io.handed);
      EXPECT_EQ(io.unknown_frees, 0);
    }
  }
}

TEST(Bridge, PostsTheBase64CallToTheUrlOfTheProtocol) {
  for (int udp : {0, 1}) {
    fake_io io;
    io.body = "QUJD";
    kelvane_io table = io.table();
    tx_guard t(nx_tx_io(&table));
    replies rep(1);
    bytes req = msg(0x01020304, 37);
    ASSERT_EQ(call_one(t.t, "nas", 2049, udp, 1000, req, &rep[0]), 0);
    EXPECT_EQ(io.url, udp ? "nfsrpc://nas:2049/udp" : "nfsrpc://nas:2049/tcp");
    EXPECT_EQ(io.sent_body, b64(req));
    EXPECT_EQ(io.content_type, "application/x-onc-rpc+base64");
  }
  fake_io io;
  io.body = "";
  kelvane_io table = io.table();
  tx_guard t(nx_tx_io(&table));
  replies rep(1);
  bytes req = msg(1, 8);
  ASSERT_EQ(call_one(t.t, "::1", 111, 0, 1000, req, &rep[0]), 0);
  EXPECT_EQ(io.url, "nfsrpc://::1:111/tcp"); // no brackets added
}

TEST(Bridge, RecordShapeAndMissingTable) {
  fake_io io;
  kelvane_io table = io.table();
  tx_guard t(nx_tx_io(&table));
  EXPECT_EQ(t->callv, nullptr);
  EXPECT_EQ(t->reset, nullptr);
  EXPECT_NE(t->destroy, nullptr);
  EXPECT_EQ(t->secure, 0);
  EXPECT_EQ(t->secure_fell_back, 0);

  kelvane_io no_post = {nullptr, nullptr, nullptr, nullptr};
  const kelvane_io *tables[] = {nullptr, &no_post};
  for (const kelvane_io *tab : tables) {
    tx_guard b(nx_tx_io(tab));
    replies rep(1);
    bytes req = msg(1, 8);
    EXPECT_EQ(call_one(b.t, "nas", 2049, 0, 1000, req, &rep[0]), TX_ENET);
    EXPECT_STREQ(last_err(), "no transport installed");
  }
}

} // namespace

// The call's largest acceptable reply bounds the decoded body, counted from the text
// (line breaks, spaces and "=" carry no bits), and the body is given back either way.
TEST(Bridge, BodyBeyondTheCallsLargestReplyIsRefused) {
  const struct {
    size_t max_reply;
    const char *body;
    int want;
  } cases[] = {
      {6, "QUJDREVG", 0},                    // 6 bytes, exactly the limit
      {6, "QUJD\r\nREVG==\n", 0},            // the same with breaks and padding
      {5, "QUJDREVG", -3},                   // one over
      {6, "QUJDREVGRw", -3},                 // 7 bytes
      {0, "QUJDREVGRw", 0},                  // 0: the transport's own limit
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.body);
    fake_io io;
    io.body = c.body;
    kelvane_io table = io.table();
    tx_guard t(nx_tx_io(&table));
    replies rep(1);
    bytes req = msg(5, 9);
    EXPECT_EQ(call_one(t.t, "nas", 2049, 0, 1000, req, &rep[0], c.max_reply), c.want);
    if (c.want) EXPECT_EQ(std::string(last_err()), "reply record exceeds " + std::to_string(c.max_reply) + " bytes");
    EXPECT_EQ(io.freed, io.handed);
  }
}
