// Checks the built shared library's dynamic symbol table against the version script: only
// the listed names are exported, all of them are, and every one sits in the node that lists
// it (KVNFSC_1.0, and KVNFSC_1.1 on top of it for what came later).
#include <fnmatch.h>

#include <cctype>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr const char *kFirstNode = "KVNFSC_1.0";

// One node: NAME { global: names; [local: ...;] } [PARENT];
struct version_node {
  std::string name;
  std::vector<std::string> global; // names and patterns after "global:" up to "local:" or "}"
  std::string parent;              // the node it builds on, empty for the first
};

std::string strip_comments(std::string s) {
  for (size_t a; (a = s.find("/*")) != std::string::npos;) {
    size_t b = s.find("*/", a + 2);
    s.erase(a, b == std::string::npos ? std::string::npos : b + 2 - a);
  }
  std::string out;
  std::istringstream in(s);
  for (std::string line; std::getline(in, line);) out += line.substr(0, line.find('#')) + "\n";
  return out;
}

std::string trimmed(const std::string &s) {
  size_t a = s.find_first_not_of(" \t\n"), b = s.find_last_not_of(" \t\n");
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

std::vector<version_node> parse_script(const std::string &text) {
  std::vector<version_node> nodes;
  std::string s = strip_comments(text);
  size_t pos = 0;
  for (size_t open; (open = s.find('{', pos)) != std::string::npos;) {
    size_t close = s.find('}', open);
    size_t semi = close == std::string::npos ? std::string::npos : s.find(';', close);
    if (semi == std::string::npos) break;
    version_node vn;
    vn.name = trimmed(s.substr(pos, open - pos));
    vn.parent = trimmed(s.substr(close + 1, semi - close - 1));
    std::string body = s.substr(open + 1, close - open - 1);
    size_t g = body.find("global:");
    if (g != std::string::npos) {
      std::string names = body.substr(g + 7, body.find("local:") == std::string::npos
                                                 ? std::string::npos
                                                 : body.find("local:") - g - 7);
      std::string cur;
      for (char c : names) {
        if (c == ';') {
          if (!cur.empty()) vn.global.push_back(cur);
          cur.clear();
        } else if (!isspace(static_cast<unsigned char>(c))) {
          cur += c;
        }
      }
    }
    nodes.push_back(vn);
    pos = semi + 1;
  }
  return nodes;
}

bool is_pattern(const std::string &n) { return n.find_first_of("*?[") != std::string::npos; }

struct dyn_symbol {
  std::string name, version;
};

// Defined global symbols from `readelf --dyn-syms -W`; the node's own ABS symbol is skipped.
std::vector<dyn_symbol> exported_symbols(const std::string &lib, std::string *err) {
  std::vector<dyn_symbol> syms;
  std::string cmd = "readelf --dyn-syms -W '" + lib + "' 2>&1";
  FILE *p = popen(cmd.c_str(), "r");
  if (!p) {
    *err = "cannot run readelf";
    return syms;
  }
  std::string out;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  if (pclose(p) != 0) *err = out;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    std::string num, value, size, type, bind, vis, ndx, name;
    if (!(f >> num >> value >> size >> type >> bind >> vis >> ndx >> name)) continue;
    if (num.size() < 2 || num.back() != ':' || !isdigit(static_cast<unsigned char>(num[0])))
      continue;  // headings
    if (ndx == "UND" || bind == "LOCAL") continue;
    if (ndx == "ABS" && name.rfind("KVNFSC_", 0) == 0) continue; // a node's own symbol
    dyn_symbol s;
    size_t at = name.find('@');
    s.name = name.substr(0, at);
    if (at != std::string::npos) s.version = name.substr(name.find_first_not_of('@', at));
    syms.push_back(s);
  }
  return syms;
}

std::string read_text(const char *path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

TEST(VersionScriptParser, ReadsNamesBetweenGlobalAndLocal) {
  auto vs = parse_script(
      "KVNFSC_1.0 {\n  global:\n    kvnfsc_a; /* c */ kvnfsc_b;\n # note\n kvrch_get;\n"
      "  local:\n    *;\n};\nKVNFSC_1.1 {\n  global:\n    kvnfsc_c;\n} KVNFSC_1.0;\n");
  ASSERT_EQ(vs.size(), 2u);
  EXPECT_EQ(vs[0].name, "KVNFSC_1.0");
  EXPECT_EQ(vs[0].global, (std::vector<std::string>{"kvnfsc_a", "kvnfsc_b", "kvrch_get"}));
  EXPECT_EQ(vs[0].parent, "");
  EXPECT_EQ(vs[1].name, "KVNFSC_1.1");
  EXPECT_EQ(vs[1].global, (std::vector<std::string>{"kvnfsc_c"}));
  EXPECT_EQ(vs[1].parent, "KVNFSC_1.0");
  EXPECT_TRUE(parse_script("NODE { local: *; };").at(0).global.empty());
}

class ExportedSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text = read_text(KV_EXPORTS_MAP);
    ASSERT_FALSE(text.empty()) << "cannot read " << KV_EXPORTS_MAP;
    nodes_ = parse_script(text);
    std::string err;
    syms_ = exported_symbols(KV_SHARED_LIB, &err);
    ASSERT_TRUE(err.empty()) << err;
  }
  // The node that lists the name, empty when none does.
  std::string node_of(const std::string &name) const {
    for (const auto &n : nodes_)
      for (const auto &g : n.global)
        if (is_pattern(g) ? fnmatch(g.c_str(), name.c_str(), 0) == 0 : g == name) return n.name;
    return "";
  }
  std::vector<version_node> nodes_;
  std::vector<dyn_symbol> syms_;
};

// KVNFSC_1.0 first; every later node builds on the one before it, so a host linked
// against an older node keeps working.
TEST_F(ExportedSymbols, ScriptDeclaresTheNodesInOrder) {
  ASSERT_FALSE(nodes_.empty());
  EXPECT_EQ(nodes_[0].name, kFirstNode);
  EXPECT_EQ(nodes_[0].parent, "");
  for (size_t i = 1; i < nodes_.size(); i++) {
    EXPECT_EQ(nodes_[i].parent, nodes_[i - 1].name) << nodes_[i].name;
    EXPECT_EQ(nodes_[i].name.rfind("KVNFSC_1.", 0), 0u) << nodes_[i].name;
  }
  for (const auto &n : nodes_) {
    EXPECT_FALSE(n.global.empty()) << n.name;
    for (const auto &g : n.global)
      EXPECT_TRUE(g.rfind("kvnfsc_", 0) == 0 || g == "kvrch_get") << "listed: " << g;
  }
}

TEST_F(ExportedSymbols, OnlyListedNamesInTheirNode) {
  for (const auto &s : syms_) {
    // Nothing of the C++ runtime, yyjson or the internals may leak out.
    EXPECT_TRUE(s.name.rfind("kvnfsc_", 0) == 0 || s.name == "kvrch_get")
        << "unexpected export: " << s.name;
    std::string node = node_of(s.name);
    EXPECT_FALSE(node.empty()) << s.name << " is exported but not in exports.map";
    EXPECT_EQ(s.version, node) << s.name;
  }
}

TEST_F(ExportedSymbols, EveryListedNameIsExported) {
  std::set<std::string> names;
  for (const auto &s : syms_) names.insert(s.name);
  for (const auto &n : nodes_)
    for (const auto &g : n.global)
      if (!is_pattern(g)) EXPECT_EQ(names.count(g), 1u) << g << " is listed but not exported";
}

}  // namespace
