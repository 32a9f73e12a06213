// The settings document through kvnfsc_connect_json: every rule and message of the
// parser, the value rules for strings, integers and booleans, and what a connect from
// a document sets, mounts and leaves alone.
#include <string>

#include "api/api_support.h"

using namespace apitest;

namespace {

// The tests pass JSON documents to one exported connect call and check its result, the recorded
// error and the state it leaves behind. Two tables of documents go through run, which disconnects
// before each case so that the connection seen afterwards comes from that document alone. The
// other tests read listings, call counters and the file-system object to see which options an
// accepted document sets and what a refused one leaves in place. The fixture resets the library
// around each test and loads the simulated media tree.
struct doc_case {
  std::string json;
  int code;        // result of kvnfsc_connect_json
  std::string msg; // last error after it; "-": not checked
};

// Puts a valid HostName in front, so that a table row tests only the members it names. The member
// "UserID":1 gives {"HostName":"srv","UserID":1}, and an empty argument adds no comma.
std::string host_doc(const std::string &members) {
  return R"({"HostName":"srv")" + (members.empty() ? "" : "," + members) + "}";
}

class ApiSettings : public ::testing::Test {
protected:
  void SetUp() override {
    KV_REQUIRE_DL();
    reset_library();
    ASSERT_EQ(KV_DL(kvnfsc_use_fake)(kMediaTree), 0);
  }
  void TearDown() override { reset_library(); }
  // The checks are EXPECTs, so one bad row does not hide those after it, and each prints its
  // document to identify the row. The array arrives as a pointer, hence the separate count.
  void run(const doc_case *cases, size_t n) {
    for (size_t i = 0; i < n; i++) {
      const doc_case &c = cases[i];
      // A refused document leaves an earlier connection up, so without this the check for 0 at the
      // end of the loop would fail after any accepted row.
      KV_DL(kvnfsc_disconnect)();
      EXPECT_EQ(KV_DL(kvnfsc_connect_json)(c.json.c_str()), c.code)
          << c.json << ": " << KV_DL(kvnfsc_last_error)();
      // An expected empty message is compared too: an accepted document must leave code 0 and no
      // error text. Only "-" skips both checks.
      if (c.msg != "-") {
        EXPECT_EQ(KV_DL(kvnfsc_last_code)(), c.code) << c.json;
        EXPECT_EQ(S(KV_DL(kvnfsc_last_error)()), c.msg) << c.json;
      }
      EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), c.code == 0 ? 1 : 0) << c.json;
    }
  }
};

TEST_F(ApiSettings, DocumentShapeAndHostName) {
  // The limit is 255 bytes, and leading spaces do not count towards it while trailing ones do.
  // Three spaces and 255 letters pass, but 250 letters and six trailing spaces make 256 and are
  // refused.
  const std::string h255(255, 'h'), h256(256, 'h');
  // A null HostName counts as missing, key names are case-sensitive, and a number is taken as host
  // text. In the row with two CommandTimeout keys, the 0 would be refused if it were looked at.
  const doc_case cases[] = {
      {"", KVNFSC_EINVAL, "settings: not JSON"},
      {"{", KVNFSC_EINVAL, "settings: not JSON"},
      {"[]", KVNFSC_EINVAL, "settings: not an object"},
      {"null", KVNFSC_EINVAL, "settings: not an object"},
      {"{}", KVNFSC_EINVAL, "settings: HostName is required"},
      {R"({"HostName":""})", KVNFSC_EINVAL, "settings: HostName is required"},
      {R"({"HostName":null})", KVNFSC_EINVAL, "settings: HostName is required"},
      {R"({"hostname":"srv"})", KVNFSC_EINVAL, "settings: HostName is required"},
      {R"({"HostName":" srv  "})", 0, ""},
      {R"({"HostName":5})", 0, ""},
      {R"({"HostName":")" + h255 + R"("})", 0, ""},
      {R"({"HostName":"   )" + h255 + R"("})", 0, ""},
      {R"({"HostName":")" + h256 + R"("})", KVNFSC_EINVAL, "settings: HostName too long"},
      {R"({"HostName":")" + std::string(250, 'h') + R"(      "})", KVNFSC_EINVAL,
       "settings: HostName too long"},
      // Only spaces pass the parser and are refused by the connect.
      {R"({"HostName":"   "})", KVNFSC_EINVAL, "host is empty or too long"},
      // The first occurrence of a key counts, even when it is null.
      {R"({"HostName":"srv","CommandTimeout":null,"CommandTimeout":0})", 0, ""},
      {R"({"HostName":"srv","NFSVersion":"v4","NFSVersion":"v3"})", KVNFSC_ENOTSUP, "-"},
      {R"({"HostName":"srv","Unknown":[1,{}],"UserID":1})", 0, ""},
  };
  run(cases, sizeof cases / sizeof cases[0]);
  // This case stands outside the table because a std::string cannot be built from a null pointer.
  EXPECT_EQ(KV_DL(kvnfsc_connect_json)(nullptr), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "settings: NULL");
}

TEST_F(ApiSettings, ValueRulesForEveryKey) {
  // Longer than the 40 characters the error message quotes, so its row checks that the name is cut
  // there.
  const std::string long_enc(50, 'x');
  // Integers may come as numbers or as text, with spaces around them, and an empty text counts as
  // not given. Reals are judged in two steps: 1e3 is whole and reads as 1000, 1000.5 and 1e300
  // fail as "not a whole number within range", and 3e9 is whole but too big for the integer check,
  // so it gets that check's message. Both ends of a range are allowed, as with ReadAhead at 65536
  // and 33554432. In the last row NFSPort stands first in the text, yet UserID is reported: the
  // parser checks keys in its own order.
  const doc_case cases[] = {
      {host_doc(R"("NFSVersion":3)"), 0, ""},
      {host_doc(R"("NFSVersion":"3")"), 0, ""},
      {host_doc(R"("NFSVersion":"")"), 0, ""},
      {host_doc(R"("NFSVersion":"V3")"), KVNFSC_ENOTSUP,
       "NFS version 'V3' is not supported: this client speaks NFS v3 and v4.0 (v3, v4 or auto)"},
      {host_doc(R"("NFSVersion":"v5")"), KVNFSC_ENOTSUP,
       "NFS version 'v5' is not supported: this client speaks NFS v3 and v4.0 (v3, v4 or auto)"},
      {host_doc(R"("NFSVersion":"3.0")"), KVNFSC_ENOTSUP,
       "NFS version '3.0' is not supported: this client speaks NFS v3 and v4.0 (v3, v4 or auto)"},
      {host_doc(R"("NFSVersion":"v4.1")"), KVNFSC_ENOTSUP,
       "NFS version 'v4.1' is not supported: this client speaks NFS v3 and v4.0 (v3, v4 or auto)"},
      // The simulated server here speaks v3 only: auto takes it, v4 is told why not.
      {host_doc(R"("NFSVersion":"auto")"), 0, ""},
      {host_doc(R"("NFSVersion":0)"), 0, ""},
      {host_doc(R"("NFSVersion":"v4")"), KVNFSC_ENOTSUP, "-"},
      {host_doc(R"("NFSVersion":3.0)"), 0, ""}, // a whole real reads as its integer
      {host_doc(R"("NFSVersion":3.5)"), KVNFSC_EINVAL,
       "settings: NFSVersion is not a whole number within range"},
      {host_doc(R"("CommandTimeout":"5000")"), 0, ""},
      {host_doc(R"("CommandTimeout":5000)"), 0, ""},
      {host_doc(R"("CommandTimeout":" 5000 ")"), 0, ""},
      {host_doc(R"("CommandTimeout":5000.0)"), 0, ""},
      {host_doc(R"("CommandTimeout":-0.0)"), KVNFSC_EINVAL,
       "settings: CommandTimeout is not a positive integer"},
      {host_doc(R"("UserID":1000.0)"), 0, ""},
      {host_doc(R"("UserID":1e3)"), 0, ""},
      {host_doc(R"("UserID":1000.5)"), KVNFSC_EINVAL,
       "settings: UserID is not a whole number within range"},
      {host_doc(R"("UserID":1e300)"), KVNFSC_EINVAL,
       "settings: UserID is not a whole number within range"},
      {host_doc(R"("UserID":3e9)"), KVNFSC_EINVAL, "settings: UserID is not an integer"},
      {host_doc(R"("MountPort":70000.0)"), KVNFSC_EINVAL, "settings: MountPort out of range"},
      {host_doc(R"("UseCache":1.0)"), KVNFSC_EINVAL, "settings: UseCache is not True/False"},
      {R"({"HostName":"demo\u0000evil"})", KVNFSC_EINVAL,
       "settings: HostName holds a NUL character (\\u0000)"},
      {host_doc(R"("Path":"/e\u0000/x")"), KVNFSC_EINVAL,
       "settings: Path holds a NUL character (\\u0000)"},
      {host_doc(R"("Encoding":"gbk\u0000x")"), KVNFSC_EINVAL,
       "settings: Encoding holds a NUL character (\\u0000)"},
      {host_doc(R"("CommandTimeout":0)"), KVNFSC_EINVAL,
       "settings: CommandTimeout is not a positive integer"},
      {host_doc(R"("CommandTimeout":"5s")"), KVNFSC_EINVAL,
       "settings: CommandTimeout is not a positive integer"},
      {host_doc(R"("CommandTimeout":-5)"), KVNFSC_EINVAL,
       "settings: CommandTimeout is not a positive integer"},
      {host_doc(R"("UseCache":"TRUE")"), 0, ""},
      {host_doc(R"("UseCache":" true ")"), 0, ""},
      {host_doc(R"("UseCache":true)"), 0, ""},
      {host_doc(R"("UseCache":"")"), 0, ""},
      {host_doc(R"("UseCache":"true           x")"), 0, ""}, // byte 16 is not looked at
      {host_doc(R"("UseCache":1)"), KVNFSC_EINVAL, "settings: UseCache is not True/False"},
      {host_doc(R"("UseCache":"yes")"), KVNFSC_EINVAL, "settings: UseCache is not True/False"},
      {host_doc(R"("UseSecuePort":"False")"), 0, ""},
      {host_doc(R"("UseSecuePort":"maybe")"), KVNFSC_EINVAL, "settings: UseSecuePort is not True/False"},
      {host_doc(R"("UserID":"   ")"), KVNFSC_EINVAL, "settings: UserID is not an integer"},
      {host_doc(R"("UserID":"")"), 0, ""},
      {host_doc(R"("UserID":-2147483648)"), KVNFSC_EINVAL, "settings: UserID is not an integer"},
      {host_doc(R"("UserID":-2147483647)"), 0, ""},
      {host_doc(R"("UserID":"12 x")"), KVNFSC_EINVAL, "settings: UserID is not an integer"},
      {host_doc(R"("UserID":4294967296)"), KVNFSC_EINVAL, "settings: UserID is not an integer"},
      // Integers are printed as signed 64-bit numbers: the largest unsigned one reads -1.
      {host_doc(R"("UserID":18446744073709551615)"), 0, ""},
      {host_doc(R"("GroupID":"x")"), KVNFSC_EINVAL, "settings: GroupID is not an integer"},
      {host_doc(R"("GroupID":true)"), KVNFSC_EINVAL, "settings: GroupID is not an integer"},
      {host_doc(R"("MountPort":65535)"), 0, ""},
      {host_doc(R"("MountPort":65536)"), KVNFSC_EINVAL, "settings: MountPort out of range"},
      {host_doc(R"("MountPort":-1)"), KVNFSC_EINVAL, "settings: MountPort out of range"},
      {host_doc(R"("MountPort":"abc")"), KVNFSC_EINVAL, "settings: MountPort out of range"},
      {host_doc(R"("NFSPort":70000)"), KVNFSC_EINVAL, "settings: NFSPort out of range"},
      {host_doc(R"("Reconnect":"False")"), 0, ""},
      {host_doc(R"("Reconnect":true)"), 0, ""},
      {host_doc(R"("Reconnect":"off")"), KVNFSC_EINVAL, "settings: Reconnect is not True/False"},
      {host_doc(R"("ReadAhead":0)"), 0, ""},
      {host_doc(R"("ReadAhead":65536)"), 0, ""},
      {host_doc(R"("ReadAhead":"8388608")"), 0, ""},
      {host_doc(R"("ReadAhead":33554432)"), 0, ""},
      {host_doc(R"("ReadAhead":65535)"), KVNFSC_EINVAL, "settings: ReadAhead must be 0 or 65536..33554432"},
      {host_doc(R"("ReadAhead":33554433)"), KVNFSC_EINVAL, "settings: ReadAhead must be 0 or 65536..33554432"},
      {host_doc(R"("ReadAhead":-1)"), KVNFSC_EINVAL, "settings: ReadAhead must be 0 or 65536..33554432"},
      {host_doc(R"("ReadAhead":"8M")"), KVNFSC_EINVAL, "settings: ReadAhead must be 0 or 65536..33554432"},
      {host_doc(R"("Encoding":"klingon")"), KVNFSC_ECHARSET,
       "settings: unsupported Encoding 'klingon' (utf-8, gbk, big5, latin1, ascii or a "
       "codepage number)"},
      {host_doc(R"("Encoding":")" + long_enc + R"(")"), KVNFSC_ECHARSET,
       ("settings: unsupported Encoding '" + std::string(40, 'x') +
        "' (utf-8, gbk, big5, latin1, ascii or a codepage number)")},
      {host_doc(R"("Encoding":"GBK")"), 0, ""},
      {host_doc(R"("Path":")" + std::string(1024, 'p') + R"(")"), KVNFSC_EINVAL, "settings: Path too long"},
      // The first failing key in document order of the rules is reported.
      {host_doc(R"("NFSPort":-1,"UserID":"x")"), KVNFSC_EINVAL, "settings: UserID is not an integer"},
  };
  run(cases, sizeof cases / sizeof cases[0]);
}

TEST_F(ApiSettings, OnlyHostNameConnectsWithoutMounting) {
  // Clears the counters so that the zero below speaks for this connect alone.
  KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
  ASSERT_EQ(KV_DL(kvnfsc_connect_json)(R"({"HostName":"srv"})"), 0);
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 1);
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "");
  // Procedure 1 of program 100005 is the MOUNT call; none is sent when the document has no Path.
  EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100005, 1), 0);
}

TEST_F(ApiSettings, PathPortsAndEncodingAreApplied) {
  // Path makes the same call mount after connecting. One port is given as text and the other as a
  // number, and both must come out as the same kind of value in the object below.
  ASSERT_EQ(
      KV_DL(kvnfsc_connect_json)(
          R"({"HostName":"srv","Path":"/media","MountPort":"20048","NFSPort":2049,"Encoding":"gbk"})"),
      0)
      << KV_DL(kvnfsc_last_error)();
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "/media");
  const std::string fs = KV_DL(kvnfsc_fsinfo_json)();
  EXPECT_NE(fs.find(R"("mount_port":20048,"nfs_port":2049,)"), std::string::npos) << fs;
  // The name reads correctly only if the document's gbk was used to decode it, which makes this
  // the check on Encoding.
  ASSERT_EQ(KV_DL(kvnfsc_list)("zh"), 1);
  EXPECT_NE(S(KV_DL(kvnfsc_item_json)(0)).find(R"("name":"中文.mkv","path":"zh/中文.mkv")"),
            std::string::npos)
      << KV_DL(kvnfsc_item_json)(0);
  // The options stay set for a later plain connect.
  ASSERT_EQ(connect_sim(), 0);
  ASSERT_EQ(KV_DL(kvnfsc_mount)("/media"), 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("zh"), 1);
  // connect_sim passes no settings document, so the readable name shows that the charset outlived
  // the new connection.
  EXPECT_NE(S(KV_DL(kvnfsc_item_json)(0)).find("中文.mkv"), std::string::npos);
  // A wrong fixed port is used as given: the mount goes there and is refused.
  ASSERT_EQ(KV_DL(kvnfsc_connect_json)(R"({"HostName":"srv","Path":"/media","MountPort":1})"), KVNFSC_ENET);
  // A failed mount does not undo the connect: the call returns an error, yet the connection is up.
  // A caller cannot take a nonzero result to mean that it is disconnected.
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 1);
}

TEST_F(ApiSettings, UseCacheTurnsTheLookupCacheOn) {
  // The order matters: "false" runs second, so it also shows that a document turns off the cache
  // an earlier one turned on.
  for (const char *on : {"true", "false"}) {
    const std::string doc =
        std::string(R"({"HostName":"srv","Path":"/media","UseCache":)") + on + "}";
    ASSERT_EQ(KV_DL(kvnfsc_connect_json)(doc.c_str()), 0);
    // Reset after the connect and mount, so that only the calls of the two stats are counted.
    KV_DL(kvnfsc_fake_set_fault)("reset_counts", 0);
    ASSERT_NE(S(KV_DL(kvnfsc_stat_json)("Movies/a.mkv")), "");
    ASSERT_NE(S(KV_DL(kvnfsc_stat_json)("Movies/a.mkv")), "");
    // Procedure 3 of program 100003 is LOOKUP, sent once for each part of the path. Movies/a.mkv
    // has two parts, so two stats cost 4 without the cache; with it the second stat sends none and
    // the count stays at 2.
    EXPECT_EQ(KV_DL(kvnfsc_fake_calls)(100003, 3), std::string(on) == "true" ? 2 : 4) << on;
  }
}

TEST_F(ApiSettings, RejectedDocumentLeavesTheConnectionAndMountUp) {
  // Builds everything a disconnect or mount would clear: a connection, a mount, an open file and a
  // listing. The refused document must leave all four usable.
  ASSERT_EQ(KV_DL(kvnfsc_connect_json)(R"({"HostName":"srv","Path":"/media"})"), 0);
  const int h = KV_DL(kvnfsc_open)("file.txt");
  ASSERT_GT(h, 0);
  ASSERT_EQ(KV_DL(kvnfsc_list)("Movies"), 4);
  // The document is checked in full before the running connection is touched, so a bad UserID
  // costs the caller nothing but the error.
  EXPECT_EQ(KV_DL(kvnfsc_connect_json)(R"({"HostName":"srv","UserID":"x"})"), KVNFSC_EINVAL);
  EXPECT_STREQ(KV_DL(kvnfsc_last_error)(), "settings: UserID is not an integer");
  EXPECT_EQ(KV_DL(kvnfsc_is_connected)(), 1);
  EXPECT_STREQ(KV_DL(kvnfsc_mounted)(), "/media");
  // The open handle still answers with the file's size, where a closed one would give
  // KVNFSC_EINVAL.
  EXPECT_EQ(KV_DL(kvnfsc_size)(h), 10);
  EXPECT_NE(S(KV_DL(kvnfsc_item_json)(0)), "");
  // Options of a rejected document are not taken over either.
  EXPECT_EQ(KV_DL(kvnfsc_connect_json)(R"({"HostName":"srv","Encoding":"gbk","NFSPort":-1})"), KVNFSC_EINVAL);
  // Encoding was valid in the refused document and only NFSPort failed. The name still does not
  // read as gbk, so options are taken over together or not at all.
  ASSERT_EQ(KV_DL(kvnfsc_list)("zh"), 1);
  EXPECT_EQ(S(KV_DL(kvnfsc_item_json)(0)).find("中文"), std::string::npos);
}

} // namespace

namespace {

TEST_F(ApiSettings, DocumentSetsOnlyItsOwnOptions) {
  // These values are set before the connect and have no key in the document used here, apart from
  // the charset, which Encoding would set.
  ASSERT_EQ(KV_DL(kvnfsc_set_pipeline)(3), 0);
  ASSERT_EQ(KV_DL(kvnfsc_set_rsize)(8192), 0);
  ASSERT_EQ(KV_DL(kvnfsc_set_hidden_mode)(0), 0);
  ASSERT_EQ(KV_DL(kvnfsc_set_charset)("gbk"), 0);
  // READ size, pipeline and hidden mode stay; the charset follows the document.
  ASSERT_EQ(KV_DL(kvnfsc_connect_json)(R"({"HostName":"srv","Path":"/media"})"), 0);
  const std::string fs = KV_DL(kvnfsc_fsinfo_json)();
  EXPECT_NE(fs.find(R"("rsize":8192,"pipeline":3,)"), std::string::npos) << fs;
  // The same folder lists 4 items in the test above, where the hidden mode was not changed; the
  // fifth shows that mode 0 survived the connect.
  EXPECT_EQ(KV_DL(kvnfsc_list)("Movies"), 5); // hidden mode 0
  ASSERT_EQ(KV_DL(kvnfsc_list)("zh"), 1);
  // A document without Encoding puts the charset back, so the gbk set above no longer applies. A
  // plain connect differs: it keeps the charset it finds.
  EXPECT_EQ(S(KV_DL(kvnfsc_item_json)(0)).find("中文"), std::string::npos);
}

} // namespace
