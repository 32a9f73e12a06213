// The open-file table and the utility calls against the simulated server, straight and
// through the HTTP bridge; plus the stateless calls and the self-check.
#include <yyjson.h>

#include <memory>
#include <string>
#include <vector>

#include "api/api_support.h"

using namespace apitest;

namespace {

class ApiFiles : public sim_test {
protected:
  // A fatal assertion in the base SetUp only leaves that function, so the check keeps the mount
  // from running on a setup that failed.
  void SetUp() override {
    sim_test::SetUp();
    if (!HasFatalFailure()) mount_media();
  }
};

TEST_P(ApiFiles, HandlesTakeTheLowestFreeSlot) {
  EXPECT_EQ(KV_DL(kvnfsc_open)("file.txt"), 1);
  EXPECT_EQ(KV_DL(kvnfsc_open)("file.txt"), 2); // same path: an independent handle
  // Closing 1 leaves a gap below the open handle 2. The next open must fill that gap and not
  // return 3, while handle 2 keeps working.
  KV_DL(kvnfsc_close)(1);
  EXPECT_EQ(KV_DL(kvnfsc_size)(1), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_size)(2), 10);
  EXPECT_EQ(KV_DL(kvnfsc_open)("Movies/a.mkv"), 1);
  EXPECT_EQ(KV_DL(kvnfsc_size)(1), 11);
}

TEST_P(ApiFiles, SixtyFifthOpenFailsAndMountClosesEverything) {
  // Fills the table from slot 1 to slot 64, so the next open has no slot left.
  for (int i = 1; i <= 64; i++)
    ASSERT_EQ(KV_DL(kvnfsc_open)("Movies/b.mkv"), i);
  EXPECT_EQ(KV_DL(kvnfsc_open)("Movies/b.mkv"), KVNFSC_ELIMIT);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "too many open files (64)");
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/other"), 0);
  // The first, a middle and the last slot stand for the whole table; the open that follows must
  // start at 1 again.
  for (int h : {1, 32, 64})
    EXPECT_EQ(KV_DL(kvnfsc_size)(h), KVNFSC_EINVAL) << h;
  EXPECT_EQ(KV_DL(kvnfsc_open)("o.txt"), 1);
}

TEST_P(ApiFiles, BadHandlesAndArgumentsAreRefused) {
  const int h = KV_DL(kvnfsc_open)("file.txt");
  ASSERT_EQ(h, 1);
  char buf[16];
  // 0 and -1 lie below the range, 65 is one past the last slot, 2 is in range but not open, and
  // the largest int would expose careless index arithmetic.
  for (int bad : {0, -1, 65, 2, 2147483647}) {
    EXPECT_EQ(KV_DL(kvnfsc_size)(bad), KVNFSC_EINVAL) << bad;
    EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "bad handle");
    EXPECT_EQ(KV_DL(kvnfsc_read_at)(bad, 0, buf, 4), KVNFSC_EINVAL) << bad;
    EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "bad handle");
  }
  // Closing a bad handle is silent.
  ASSERT_EQ(KV_DL(kvnfsc_open)("missing"), KVNFSC_ENOENT);
  // The failed open just before leaves a known error. It must still be there afterwards, which
  // shows that these closes neither set nor clear the last error.
  for (int bad : {0, -1, 65, 2})
    KV_DL(kvnfsc_close)(bad);
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), KVNFSC_ENOENT);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "LOOKUP: NFS3ERR_NOENT");

  // A null buffer is accepted when the count is 0; the first row below has the same null buffer
  // with a count of 1 and is refused.
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 0, nullptr, 0), 0);
  struct {
    int64_t off;
    void *b;
    int count;
  } bad_args[] = {{0, nullptr, 1}, {-1, buf, 1}, {0, buf, -1}, {INT64_MIN, buf, 1}};
  // INT64_MIN is there because negating it, or subtracting from it, would overflow; it must be
  // refused like any other negative offset.
  for (auto &a : bad_args) {
    EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, a.off, a.b, a.count), KVNFSC_EINVAL);
    EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "bad offset, count or buffer");
  }
}

TEST_P(ApiFiles, OnlyRegularFilesOpen) {
  // A link is refused, not followed. A null path and an empty one both lead to a directory error,
  // and a path through a regular file names the component that stopped it.
  struct {
    const char *path;
    int code;
    const char *msg;
  } cases[] = {
      {"link", KVNFSC_EINVAL, "not a regular file (symlink)"},
      {"Movies", KVNFSC_EISDIR, "is a directory"},
      {nullptr, -8, "is a directory"},
      {"", KVNFSC_EISDIR, "is a directory"},
      {"nope", KVNFSC_ENOENT, "LOOKUP: NFS3ERR_NOENT"},
      {"file.txt/x", KVNFSC_ENOTDIR, "'file.txt' is not a directory"},
      {"../etc/passwd", KVNFSC_EUNSAFE, "'..' is not allowed in a path"},
  };
  for (auto &c : cases) {
    EXPECT_EQ(KV_DL(kvnfsc_open)(c.path), c.code) << S(c.path);
    EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), c.msg) << S(c.path);
  }
}

TEST_P(ApiFiles, ReadsStopAtTheSizeAndGiveTheServersBytes) {
  const int h = KV_DL(kvnfsc_open)("file.txt");
  ASSERT_GT(h, 0);
  char buf[32];
  // Reading at the end or beyond it gives 0 bytes and no error. From offset 8 of 10, a request for
  // 5 is cut to the 2 bytes left.
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 10, buf, 5), 0);
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 1000, buf, 5), 0);
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, 8, buf, 5), 2);
  EXPECT_EQ(std::string(buf, 2), "89");
  EXPECT_EQ(read_all(h, 3), "0123456789");

  // A larger file, in READs of 4096 bytes, with the pipeline at 1 and at 8.
  const int big = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(big, 0);
  ASSERT_EQ(KV_DL(kvnfsc_size)(big), 300000);
  std::string want(300000, '\0');
  for (size_t i = 0; i < want.size(); i++)
    want[i] = static_cast<char>(sim_byte(i, 1006));
  // With 4096 bytes per READ the size is not a multiple: 73 * 4096 = 299008, which leaves 992
  // bytes for a short last block.
  ASSERT_EQ(KV_DL(kvnfsc_set_rsize)(4096), 0);
  // The pipeline depth may change how calls are sent but not the bytes returned, so both depths
  // are held to the same expected content.
  for (int depth : {1, 8}) {
    ASSERT_EQ(KV_DL(kvnfsc_set_pipeline)(depth), 0);
    EXPECT_TRUE(read_all(big, 100000) == want) << depth;
    // Out of order, across READ boundaries.
    std::vector<char> part(5000);
    ASSERT_EQ(KV_DL(kvnfsc_read_at)(big, 299000, part.data(), 5000), 1000);
    EXPECT_EQ(std::string(part.data(), 1000), want.substr(299000));
    // 5000 bytes exceed one READ of 4096, so the result has to be joined from more than one reply.
    ASSERT_EQ(KV_DL(kvnfsc_read_at)(big, 4000, part.data(), 5000), 5000);
    EXPECT_EQ(std::string(part.data(), 5000), want.substr(4000, 5000));
  }
}

// The simulated server (directly and behind the HTTP bridge) answers each call in place,
// so nothing can stay outstanding: read-ahead is accepted and reads go as without it.
TEST_P(ApiFiles, ReadAheadChangesNothingWhereCallsAreAnsweredInPlace) {
  const int big = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(big, 0);
  ASSERT_EQ(KV_DL(kvnfsc_set_rsize)(4096), 0);
  std::vector<int64_t> counts;
  // The same sequential pass runs with read-ahead off and then with a window of 1 MiB, and the
  // calls of each pass are kept for comparison.
  for (int window : {0, 1 << 20}) {
    ASSERT_EQ(KV_DL(kvnfsc_set_readahead)(window), 0);
    const int64_t before = KV_DL(kvnfsc_rpc_count)();
    std::vector<char> buf(32768);
    for (int64_t off = 0; off < 300000; off += 32768) {
      // Nine reads of 32768 cover 294912 bytes, so the tenth gets only the remaining 5088.
      const int want = static_cast<int>(std::min<int64_t>(32768, 300000 - off));
      ASSERT_EQ(KV_DL(kvnfsc_read_at)(big, off, buf.data(), 32768), want);
      for (int i = 0; i < want; i++)
        ASSERT_EQ(static_cast<unsigned char>(buf[size_t(i)]), sim_byte(uint64_t(off + i), 1006));
    }
    counts.push_back(KV_DL(kvnfsc_rpc_count)() - before);
  }
  // Equal counts show that the window caused no additional calls; the byte checks in the loop
  // alone would not reveal them.
  EXPECT_EQ(counts[0], counts[1]);
  ASSERT_EQ(KV_DL(kvnfsc_set_readahead)(0), 0);
}

TEST_P(ApiFiles, EveryReadCallCountsOneRpc) {
  const int big = KV_DL(kvnfsc_open)("Movies/big.bin");
  ASSERT_GT(big, 0);
  ASSERT_EQ(KV_DL(kvnfsc_set_rsize)(4096), 0);
  // This clears the simulated server's own per-procedure counts. The library's RPC count is
  // separate, so it is compared with a value taken beforehand.
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  const int64_t before = KV_DL(kvnfsc_rpc_count)();
  std::vector<char> buf(65536);
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(big, 0, buf.data(), 65536), 65536);
  // 65536 / 4096 = 16 READs, seen both by the library and by the server, where program 100003 is
  // NFS and procedure 6 is READ.
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)() - before, 16);
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100003, 6), 16);
  // Nothing is sent for an empty read.
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(big, 300000, buf.data(), 10), 0);
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)() - before, 16);
  // The count belongs to the session, so a disconnect brings it back to 0.
  KV_DL(kvnfsc_disconnect)();
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)(), 0);
}

TEST_P(ApiFiles, StaleHandleIsResolvedAgainOncePerRead) {
  const int h = KV_DL(kvnfsc_open)("Movies/a.mkv");
  ASSERT_GT(h, 0);
  char buf[16];
  // Drops the lookups made by the open, so that the count checked below holds only those of the
  // recovery.
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("stale", 1), 0);
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, 16), 11) << KV_DL(kvnfsc_last_error)();
  EXPECT_EQ(std::string(buf, 11), "hello world");
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100003, 3), 2); // Movies, a.mkv looked up again
  // The slot still reads after the recovery.
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, 6, buf, 16), 5);
  EXPECT_EQ(std::string(buf, 5), "world");
  // A second stale answer within one read fails it.
  ASSERT_EQ(KV_DL(kvnfsc_fake_set_fault)("stale", 2), 0);
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, 16), KVNFSC_ESTALE);
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, 16), 11);
}

TEST_P(ApiFiles, ReadsAfterTheMountIsGoneFail) {
  const int h = KV_DL(kvnfsc_open)("file.txt");
  ASSERT_GT(h, 0);
  char buf[4];
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/nope"), KVNFSC_ENOENT); // the old mount was released first
  // The slot is already closed, so the read reports a bad argument; the open below needs a mount
  // and reports the lack of a connection instead.
  EXPECT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, 4), KVNFSC_EINVAL);
  EXPECT_EQ(KV_DL(kvnfsc_open)("file.txt"), KVNFSC_ENOTCONN);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "no export is mounted");
}

TEST_P(ApiFiles, SymbolicLinks) {
  EXPECT_STREQ(KV_DL(kvnfsc_readlink)("link"), "Movies/a.mkv");
  // The pointer is kept across the failing calls below to check that their empty result is not
  // written over the text it points to.
  const char *prev = KV_DL(kvnfsc_readlink)("link");
  EXPECT_STREQ(KV_DL(kvnfsc_readlink)("file.txt"), "");
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "not a symbolic link");
  EXPECT_STREQ(KV_DL(kvnfsc_readlink)(nullptr), "");
  EXPECT_STREQ(prev, "Movies/a.mkv"); // failures leave the last string alone
}

INSTANTIATE_TEST_SUITE_P(Sim, ApiFiles, ::testing::Values(via::direct, via::bridge), via_name);

TEST(ApiUtility, DecodeFilename) {
  KV_REQUIRE_DL();
  EXPECT_STREQ(KV_DL(kvnfsc_decode_filename)("\xD6\xD0\xCE\xC4", 4, "gbk"), "中文");
  EXPECT_STREQ(KV_DL(kvnfsc_decode_filename)("\xA4\xA4\xA4\xE5", 4, "big5"), "中文");
  EXPECT_STREQ(KV_DL(kvnfsc_decode_filename)("caf\xE9", 4, "latin1"), "café");
  // 0xFF cannot be decoded here, so it becomes U+FFFD, whose UTF-8 form is EF BF BD; the valid
  // byte before it is kept.
  EXPECT_STREQ(KV_DL(kvnfsc_decode_filename)("a\xFF", 2, nullptr), "a\xEF\xBF\xBD");
  const char *prev = KV_DL(kvnfsc_decode_filename)("abc", 3, "");
  EXPECT_STREQ(prev, "abc");
  EXPECT_STREQ(KV_DL(kvnfsc_decode_filename)("abc", 0, "gbk"), "");
  struct {
    const void *b;
    int len;
    const char *cs;
    int code;
    const char *msg;
  } bad[] = {
      {nullptr, 3, "gbk", KVNFSC_EINVAL, "NULL bytes or negative length"},
      {"abc", -1, "gbk", KVNFSC_EINVAL, "NULL bytes or negative length"},
      {nullptr, 3, "klingon", KVNFSC_EINVAL, "NULL bytes or negative length"},
      {"abc", 3, "klingon", KVNFSC_ECHARSET, "unknown charset"},
  };
  // An empty result is also what a length of 0 gives, so only the last code tells a failure apart.
  // The third row has two errors and shows that the arguments are judged before the charset.
  for (auto &c : bad) {
    EXPECT_STREQ(KV_DL(kvnfsc_decode_filename)(c.b, c.len, c.cs), "");
    EXPECT_EQ(KV_DL(kvnfsc_last_code)(), c.code);
    EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), c.msg);
  }
}

TEST(ApiUtility, HiddenNamesAndWriteProcedures) {
  KV_REQUIRE_DL();
  struct {
    const char *name;
    int want;
  } names[] = {{"$RECYCLE.BIN", 1}, {".git", 1}, {"@eaDir", 1}, {"a.mkv", 0}, {"", 0},
               {nullptr, 0},        {" .x", 0}};
  // A leading space before the dot makes the name an ordinary one, and a null name counts as not
  // hidden.
  for (auto &n : names)
    EXPECT_EQ(KV_DL(kvnfsc_is_hidden_name)(n.name), n.want) << S(n.name);
  struct {
    int prog, proc, want;
  } procs[] = {{100003, 7, 1},  {100005, 4, 1}, {100003, 6, 0},  {100005, 3, 0},  {100003, 22, 0},
               {100003, -1, 0}, {100003, 2, 1}, {100003, 15, 1}, {100003, 16, 0}, {100003, 21, 1},
               {100000, 1, 1},  {100000, 2, 1}, {100000, 3, 0},  {100004, 7, 0},  {100005, 1, 0}};
  // The rows sit on the edges: NFS procedure 21 (COMMIT) writes while 22 and -1 do not exist, and
  // UMNTALL counts as a write but UMNT does not. An unknown program gives 0 even with procedure 7.
  for (auto &p : procs)
    EXPECT_EQ(KV_DL(kvnfsc_proc_is_write)(p.prog, p.proc), p.want) << p.prog << "/" << p.proc;
}

TEST(ApiUtility, ProcedureTableIsReadOnly) {
  KV_REQUIRE_DL();
  const std::string json = KV_DL(kvnfsc_proc_table_json)();
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(json.rfind(R"([{"prog":100000,"vers":2,"proc":0,"name":"PMAPPROC_NULL"},)", 0), 0u)
      << json;
  yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
  ASSERT_NE(doc, nullptr);
  yyjson_val *arr = yyjson_doc_get_root(doc);
  ASSERT_TRUE(yyjson_is_arr(arr));
  EXPECT_EQ(yyjson_arr_size(arr), 14u);
  size_t i, max;
  yyjson_val *o;
  yyjson_arr_foreach(arr, i, max, o) {
    const int prog = static_cast<int>(yyjson_get_uint(yyjson_obj_get(o, "prog")));
    const int proc = static_cast<int>(yyjson_get_uint(yyjson_obj_get(o, "proc")));
    // Ties the table to the classifier: adding a procedure that kvnfsc_proc_is_write reports as a
    // write makes this fail.
    EXPECT_EQ(KV_DL(kvnfsc_proc_is_write)(prog, proc), 0) << prog << "/" << proc;
    EXPECT_TRUE(yyjson_is_str(yyjson_obj_get(o, "name")));
  }
  // Index 13 is the last of the 14 entries, so together with the prefix test this pins both ends
  // of the table.
  EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(yyjson_arr_get(arr, 13), "name")), "NFSPROC3_FSINFO");
  yyjson_doc_free(doc);
}

TEST(ApiSelfTest, PassesWithoutAndWithAConnection) {
  KV_REQUIRE_DL();
  reset_library();
  EXPECT_EQ(KV_DL(kvnfsc_xdr_selftest)(), 0);
  // Run a second time to show that the first run left nothing behind that upsets the next.
  EXPECT_EQ(KV_DL(kvnfsc_xdr_selftest)(), 0);
  ASSERT_EQ(select_sim(via::direct), 0);
  ASSERT_EQ(connect_sim(), 0);
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0);
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  const int64_t rpcs = KV_DL(kvnfsc_rpc_count)();
  EXPECT_EQ(KV_DL(kvnfsc_xdr_selftest)(), 0);
  // It sends nothing and leaves the session as it was.
  EXPECT_EQ(KV_DL(kvnfsc_rpc_count)(), rpcs);
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "/media");
  EXPECT_EQ(KV_DL(kvnfsc_last_code)(), 0);
  reset_library();
}

} // namespace

namespace {

// A host I/O table that hands every post to the simulated server of a second library
// instance, so the test can replace that server's tree while the first stays connected.
kvdl::instance *g_server_lib = nullptr;

// The relay's own context argument is ignored; the call goes on with the context of the second
// instance's table, which its function expects.
int relay_post(void *, const char *url, const char *body, const char *type, char **out_body,
               long *status, char **err) {
  const kelvane_io *io = g_server_lib->fn<decltype(&kvnfsc_io_fake)>("kvnfsc_io_fake")();
  return io->http_post(io->ctx, url, body, type, out_body, status, err);
}

// The buffers were handed out by the second instance, so they must be given back to that same
// instance and not to the one under test.
void relay_free(void *, void *p) {
  const kelvane_io *io = g_server_lib->fn<decltype(&kvnfsc_io_fake)>("kvnfsc_io_fake")();
  io->free_buf(io->ctx, p);
}

const kelvane_io kRelayIo = {nullptr, nullptr, relay_post, relay_free};

TEST(ApiFilesStale, RecoveredHandleReplacesTheSlotsHandle) {
  KV_REQUIRE_DL();
  // Static, so the second library outlives the test body; g_server_lib is a plain pointer to it
  // and does not keep it alive.
  static std::unique_ptr<kvdl::instance> server = kvdl::fresh_instance();
  ASSERT_TRUE(server && server->ok());
  g_server_lib = server.get();
  auto use_fake = server->fn<decltype(&kvnfsc_use_fake)>("kvnfsc_use_fake");
  auto set_fault = server->fn<decltype(&kvnfsc_fake_set_fault)>("kvnfsc_fake_set_fault");
  reset_library();
  // The tree is set in the second instance. The library under test reaches it only through the
  // relay, so swapping the tree later leaves its session and open slots as they are.
  ASSERT_EQ(use_fake(kMediaTree), 0);
  ASSERT_EQ(KV_DL(kvnfsc_use_io)(&kRelayIo), 0);
  ASSERT_EQ(connect_sim(), 0) << KV_DL(kvnfsc_last_error)();
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0) << KV_DL(kvnfsc_last_error)();
  const int h = KV_DL(kvnfsc_open)("Movies/a.mkv");
  // A second slot on the same path serves as the control: it is not read until the end, so no
  // recovery touches it.
  const int untouched = KV_DL(kvnfsc_open)("Movies/a.mkv");
  ASSERT_GT(h, 0);
  ASSERT_GT(untouched, 0);

  // The server now has another tree: the old handle of a.mkv names the file "pad", and
  // the next READ is answered with a stale handle.
  ASSERT_EQ(use_fake(R"({"exports":[{"path":"/media","root":[{"name":"Movies","children":[
      {"name":"pad","text":"PADPADPADPAD"},{"name":"a.mkv","text":"hello world"}]}]}]})"),
            0);
  // Only one stale answer is armed, so the first READ triggers a new lookup by path and the
  // repeated READ goes through.
  ASSERT_EQ(set_fault("stale", 1), 0);
  char buf[16];
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, 16), 11) << KV_DL(kvnfsc_last_error)();
  EXPECT_EQ(std::string(buf, 11), "hello world");
  // Later reads use the handle found by the recovery, not the one of the open.
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(h, 0, buf, 16), 11);
  EXPECT_EQ(std::string(buf, 11), "hello world");
  // A slot that was not recovered keeps the old handle, which now names "pad".
  ASSERT_EQ(KV_DL(kvnfsc_read_at)(untouched, 0, buf, 16), 11);
  EXPECT_EQ(std::string(buf, 11), "PADPADPADPA");
  reset_library();
}

} // namespace
