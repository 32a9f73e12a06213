// Checks the built shared library's dynamic symbol table against the version script: only
// the listed names are exported, all of them are, and every one sits in node KVNFSC_1.0.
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

constexpr const char *kNode = "KVNFSC_1.0";

struct version_script {
  std::string node;
  std::vector<std::string> global;  // names and patterns between "global:" and "local:"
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

version_script parse_script(const std::string &text) {
  version_script vs;
  std::string s = strip_comments(text);
  size_t brace = s.find('{');
  std::istringstream head(s.substr(0, brace));
  head >> vs.node;
  size_t g = s.find("global:", brace), l = s.find("local:", brace);
  if (brace == std::string::npos || g == std::string::npos || l == std::string::npos || l < g)
    return vs;
  std::string body = s.substr(g + 7, l - g - 7);
  std::string cur;
  for (char c : body) {
    if (c == ';') {
      if (!cur.empty()) vs.global.push_back(cur);
      cur.clear();
    } else if (!isspace(static_cast<unsigned char>(c))) {
      cur += c;
    }
  }
  return vs;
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
    if (ndx == "ABS" && name == kNode) continue;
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
      "  local:\n    *;\n};\n");
  EXPECT_EQ(vs.node, "KVNFSC_1.0");
  EXPECT_EQ(vs.global, (std::vector<std::string>{"kvnfsc_a", "kvnfsc_b", "kvrch_get"}));
  EXPECT_TRUE(parse_script("NODE { local: *; };").global.empty());
}

class ExportedSymbols : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string text = read_text(KV_EXPORTS_MAP);
    ASSERT_FALSE(text.empty()) << "cannot read " << KV_EXPORTS_MAP;
    script_ = parse_script(text);
    std::string err;
    syms_ = exported_symbols(KV_SHARED_LIB, &err);
    ASSERT_TRUE(err.empty()) << err;
  }
  bool listed(const std::string &name) const {
    for (const auto &g : script_.global)
      if (is_pattern(g) ? fnmatch(g.c_str(), name.c_str(), 0) == 0 : g == name) return true;
    return false;
  }
  version_script script_;
  std::vector<dyn_symbol> syms_;
};

TEST_F(ExportedSymbols, ScriptDeclaresTheNode) {
  EXPECT_EQ(script_.node, kNode);
  EXPECT_FALSE(script_.global.empty());
  for (const auto &g : script_.global)
    EXPECT_TRUE(g.rfind("kvnfsc_", 0) == 0 || g == "kvrch_get") << "listed: " << g;
}

TEST_F(ExportedSymbols, OnlyListedNamesInTheNode) {
  for (const auto &s : syms_) {
    // Nothing of the C++ runtime, yyjson or the internals may leak out.
    EXPECT_TRUE(s.name.rfind("kvnfsc_", 0) == 0 || s.name == "kvrch_get")
        << "unexpected export: " << s.name;
    EXPECT_TRUE(listed(s.name)) << s.name << " is exported but not in exports.map";
    EXPECT_EQ(s.version, kNode) << s.name;
  }
}

TEST_F(ExportedSymbols, EveryListedNameIsExported) {
  std::set<std::string> names;
  for (const auto &s : syms_) names.insert(s.name);
  for (const auto &g : script_.global)
    if (!is_pattern(g)) EXPECT_EQ(names.count(g), 1u) << g << " is listed but not exported";
}

}  // namespace
