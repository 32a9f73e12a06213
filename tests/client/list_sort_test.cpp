// Listing order and name conversion on larger and awkward name sets: names that share
// their first 8 bytes, names shorter and longer than 8 bytes, bytes above 0x7F in several
// charsets, duplicates, and a few thousand random names against strcmp order.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "client/test_support.h"

using namespace kvtest;

namespace {

// A READDIRPLUS result with every name given, each with attributes and a handle whose
// bytes carry the name, so the test can tell that an entry kept its own data.
bytes plus_page(const std::vector<std::string> &names, bool eof, uint64_t first_cookie) {
  // The cookie counter also feeds the fileid, and the size is the name's length, so an entry's
  // data can be worked out again from its name alone. The handle is cut to 40 name bytes, which
  // with "h:" makes 42 at most, below the 64 bytes an NFSv3 handle may have.
  xb x;
  nx_attr dir = make_attr(NF3DIR);
  unsigned char verf[8] = {0, 0, 0, 0, 0, 0, 0, 9};
  x.u32(NFS3_OK).post_attr(&dir).fixed(verf, 8);
  uint64_t cookie = first_cookie;
  for (const std::string &n : names) {
    nx_attr a = make_attr(NF3REG, n.size(), 7000 + cookie);
    nx_fh fh = make_fh("h:" + n.substr(0, 40));
    // Wire order of an entry: a true boolean for "another entry follows", then fileid, name and
    // cookie, and after these the optional attributes and handle.
    x.boolean(true).u64(7000 + cookie).opaque(n).u64(cookie);
    x.post_attr(&a).post_fh(&fh);
    cookie++;
  }
  x.boolean(false).boolean(eof);
  return x.get();
}

// Owns the array that nx_list fills in and releases it when the test ends. Pass it by reference,
// since a copy would release the same array again.
struct sorted_listing {
  nx_entry *v = nullptr;
  int n = 0;
  int rc = 1;
  ~sorted_listing() { nx_entries_free(v, n); }
};

// Lists the names over pages of at most `per_page` entries.
void list_names(script_session &ss, const std::vector<std::string> &names, size_t per_page,
                sorted_listing &out) {
  // Replies are queued before nx_list runs and are used up in order. The path "" is the root,
  // which needs no LOOKUP, so the first answer is for GETATTR.
  ss.t.ok(getattr_ok(make_attr(NF3DIR, 4096, 1)));
  for (size_t at = 0; at < names.size(); at += per_page) {
    size_t end = std::min(names.size(), at + per_page);
    std::vector<std::string> page(names.begin() + static_cast<std::ptrdiff_t>(at),
                                  names.begin() + static_cast<std::ptrdiff_t>(end));
    // Cookies run on across pages: with 6 names a page, the second page starts at 6 + 3 = 9. Only
    // the page that reaches the end of the names carries eof.
    ss.t.ok(plus_page(page, end == names.size(), at + 3));
  }
  out.rc = nx_list(&ss.s, "", &out.v, &out.n, nullptr, nullptr);
}

// strcmp compares bytes as unsigned, so 0xC3 sorts after '~' and 0x7F. The vector is taken by
// value, which leaves the caller's order alone.
std::vector<std::string> strcmp_sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end(), [](const std::string &a, const std::string &b) {
    return strcmp(a.c_str(), b.c_str()) < 0;
  });
  return v;
}

void expect_in_order_with_own_data(const sorted_listing &l, const std::vector<std::string> &want) {
  ASSERT_EQ(l.rc, NX_OK);
  ASSERT_EQ(static_cast<size_t>(l.n), want.size());
  // The count was asserted above, so indexing `want` by the listing's position stays in range.
  for (int i = 0; i < l.n; i++) {
    ASSERT_EQ(std::string(l.v[i].name), want[static_cast<size_t>(i)]) << "position " << i;
    // Attributes and handle travelled with the name.
    EXPECT_EQ(l.v[i].a.size, strlen(l.v[i].name)) << l.v[i].name;
    std::string h = "h:" + std::string(l.v[i].name).substr(0, 40);
    ASSERT_EQ(l.v[i].has_fh, 1);
    EXPECT_EQ(std::string(reinterpret_cast<const char *>(l.v[i].fh.d), l.v[i].fh.n), h);
  }
}

// Names equal in their first 8 bytes, such as "abcdefghA" and "abcdefghAB", can only be ordered by
// what follows, and "abcdefg" ends before the eighth byte. The 21 names fill pages of 6, 6, 6 and
// 3.
TEST(ListSort, NamesSharingTheirFirstEightBytesAndShortNames) {
  std::vector<std::string> names = {
      "abcdefgh",   "abcdefgh0", "abcdefg",  "abcdefgi",  "abcdefgh\x7F",     "abcdefghZ",
      "abcdefghA",  "abcdefg~",  "a",        "ab",        "abcdefgh\xC3\xA9", "abcdefghAB",
      "abcdefghAA", "B",         "~~~~~~~~", "~~~~~~~~~", "\xC3\xA9",         "0",
      "00000000",   "000000000", "0000000",
  };
  script_session ss;
  sorted_listing l;
  list_names(ss, names, 6, l);
  expect_in_order_with_own_data(l, strcmp_sorted(names));
}

TEST(ListSort, ThousandsOfRandomNamesFollowStrcmpOrder) {
  std::mt19937 rng(4242);
  const std::string alphabet = "abAB09._-~ \x7F";
  std::vector<std::string> names;
  for (int i = 0; i < 3000; i++) {
    // A third of the names start with 14 common bytes and so tie on the first 8, a third share
    // only "cp", and the rest start at random.
    std::string n = (i % 3 == 0) ? "common-prefix-" : (i % 3 == 1 ? "cp" : "");
    size_t len = 1 + rng() % 12;
    for (size_t j = 0; j < len; j++)
      n += alphabet[rng() % alphabet.size()];
    // The listing skips "." and "..", so leaving them in would make the expected count too high.
    if (n == "." || n == "..") n += "x";
    names.push_back(n);
  }
  // std::unique drops only neighbouring duplicates, hence the sort. The shuffle then undoes that
  // order, because sorted input would pass even if the listing did no sorting.
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  std::shuffle(names.begin(), names.end(), rng);
  script_session ss;
  sorted_listing l;
  list_names(ss, names, 500, l);
  expect_in_order_with_own_data(l, strcmp_sorted(names));
}

// A directory page may repeat a name, and the listing must not merge the copies: six entries go in
// and six come out, with equal names side by side.
TEST(ListSort, DuplicateNamesAreAllKept) {
  std::vector<std::string> names = {"same-name-long", "x", "same-name-long", "same", "x", "same"};
  script_session ss;
  sorted_listing l;
  list_names(ss, names, 10, l);
  ASSERT_EQ(l.rc, NX_OK);
  std::vector<std::string> got;
  for (int i = 0; i < l.n; i++)
    got.emplace_back(l.v[i].name);
  EXPECT_EQ(got, strcmp_sorted(names));
}

// The Latin-1 byte E9 becomes the two UTF-8 bytes C3 A9, while ASCII has no such character and
// gives '?'. The four GBK bytes are two characters of three UTF-8 bytes each.
TEST(ListSort, AsciiNamesAreTheSameInEveryCharsetAndOtherBytesAreConverted) {
  struct {
    int cs;
    std::string raw, utf8;
  } cases[] = {
      {CS_UTF8, "plain-Name_1.mkv", "plain-Name_1.mkv"},
      {CS_LATIN1, "plain~\x7F", "plain~\x7F"},
      {CS_GBK, "abc", "abc"},
      {CS_ASCII, "abc", "abc"},
      {CS_LATIN1, "caf\xE9", "caf\xC3\xA9"},
      {CS_ASCII, "caf\xE9", "caf?"},
      {CS_GBK, "\xC4\xE3\xBA\xC3", "\xE4\xBD\xA0\xE5\xA5\xBD"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.raw);
    script_session ss;
    ss.s.opt.charset = c.cs;
    sorted_listing l;
    list_names(ss, {c.raw}, 10, l);
    ASSERT_EQ(l.rc, NX_OK);
    ASSERT_EQ(l.n, 1);
    EXPECT_EQ(std::string(l.v[0].name), c.utf8);
    // The server's own bytes stay beside the converted name, because a conversion such as E9 to
    // '?' can't be reversed.
    EXPECT_EQ(std::string(l.v[0].raw, l.v[0].rawn), c.raw);
  }
}

} // namespace
