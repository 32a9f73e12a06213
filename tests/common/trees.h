// Simulated-server trees that several test suites load: the media trees of the API and
// adapter tests, and the folders of mixed charsets of the "auto" tests of the API, the
// client core and the adapters. Each says what its suites rely on.
#pragma once

#include <map>
#include <string>

namespace kvtrees {

// The API tests' tree: /media with films (a text file, hidden entries, a 300000-byte
// file), a link, hidden folders, a GBK name, 120 generated files, a folder of hidden
// entries only and a refused one; /other; and "bare", an element that is no object and
// loads as an empty export "/". File ids follow the order of the document (pre-order
// from 1001 at /media's root).
inline constexpr const char *kMediaTree = R"({"exports":[
 {"path":"/media","groups":["10.0.0.0/8","*"],"root":[
   {"name":"Movies","children":[
      {"name":"a.mkv","text":"hello world"},
      {"name":".hidden.mkv","size":10},
      {"name":".sub","children":[]},
      {"name":"big.bin","size":300000},
      {"name":"b.mkv","size":600}]},
   {"name":"link","symlink":"Movies/a.mkv"},
   {"name":".dotdir","children":[{"name":"x","size":3}]},
   {"name":".dot.txt","text":"dot"},
   {"name":"zh","children":[{"name":"hex:d6d0cec42e6d6b76","size":1}]},
   {"name":"gen","children":[],"generate":120},
   {"name":"onlyhidden","children":[{"name":".a","children":[]},{"name":"$b","children":[]}]},
   {"name":"denied","deny":true,"children":[]},
   {"name":"file.txt","text":"0123456789"}]},
 {"path":"/other","root":[{"name":"o.txt","text":"other"}]},
 "bare"
]})";

// The adapter tests' tree: three exports ("/srv/media", "/" and "/data/"), names that
// need percent-encoding, a symbolic link, a hidden folder, a folder the server refuses,
// and generated folders of 250 and 100 files.
inline constexpr const char *kAdapterTree = R"({"exports":[
 {"path":"/srv/media","root":[
   {"name":"Movies","children":[
     {"name":"Big Film.mkv","text":"big film bytes"},
     {"name":"a+b 100%.mkv","text":"plus and percent"},
     {"name":"caf\u00e9.mkv","text":"accented"},
     {"name":"~x-y_z.mkv","text":"unreserved"},
     {"name":"link","symlink":"Big Film.mkv"},
     {"name":".hidden","children":[{"name":"secret.mkv","text":"s"}]},
     {"name":"Sub","children":[]}
   ]},
   {"name":"many","children":[],"generate":250},
   {"name":"hundred","children":[],"generate":100,"prefix":"h"},
   {"name":"empty","children":[]},
   {"name":"denied","deny":true,"children":[{"name":"x","text":"x"}]},
   {"name":"top.txt","text":"hello"}
 ]},
 {"path":"/","root":[
   {"name":"a+b.mkv","text":"ab"},
   {"name":"Movies","children":[{"name":"x.mkv","text":"x in root export"}]}
 ]},
 {"path":"/data/","root":[
   {"name":"d","children":[]},
   {"name":"f.txt","text":"abc","mtime":1700000123}
 ]}
]})";

// Contents of kAdapterTree's text files by virtual path.
inline const std::map<std::string, std::string> &adapter_tree_texts() {
  static const std::map<std::string, std::string> m = {
      {"/srv/media//Movies/Big Film.mkv", "big film bytes"},
      {"/srv/media//Movies/a+b 100%.mkv", "plus and percent"},
      {"/srv/media//Movies/caf\xC3\xA9.mkv", "accented"},
      {"/srv/media//Movies/~x-y_z.mkv", "unreserved"},
      {"/srv/media//top.txt", "hello"},
      {"///a+b.mkv", "ab"},
      {"///Movies/x.mkv", "x in root export"},
      {"/data///f.txt", "abc"},
  };
  return m;
}

// Folders of mixed charsets for the "auto" tests. "hex:" names are the bytes as stored,
// and every file's text names its bytes, so reading a file back tells which spelling a
// listed name reached.

// For the exported API (charset_auto_test): every listed item opens, stats and reads as
// itself, and how many names each charset leaves invalid or reads plausibly. café in
// UTF-8 and Latin-1, 中文 in UTF-8, GBK and Big5, a Windows-1252 quote, a .bin that no
// charset decodes and an ASCII name.
inline constexpr const char *kMixedApiTree = R"({"exports":[{"path":"/share","root":[
  {"name":"mixed","children":[
    {"name":"café.txt","text":"utf8 cafe"},
    {"name":"hex:636166e92e747874","text":"latin1 cafe"},
    {"name":"中文.txt","text":"utf8 zhongwen"},
    {"name":"hex:d6d0cec42e747874","text":"gbk zhongwen"},
    {"name":"hex:a4a4a4e52e747874","text":"big5 zhongwen"},
    {"name":"hex:93712e747874","text":"cp1252 quote"},
    {"name":"hex:81ff2e62696e","text":"no charset"},
    {"name":"plain.txt","text":"ascii"}]}]}]})";

// What plain "auto" lists in kMixedApiTree's folder, each name with its file's text: the
// GBK and Big5 names read as 中文 (the UTF-8 one keeps the text, then GBK, then Big5), the
// quote as Windows-1252, the .bin in nothing.
inline const std::map<std::string, std::string> &mixed_api_auto_reading() {
  static const std::map<std::string, std::string> m{{"café.txt", "utf8 cafe"},
                                                    {"café~B0ECBCAA.txt", "latin1 cafe"},
                                                    {"中文.txt", "utf8 zhongwen"},
                                                    {"中文~BFE237B7.txt", "gbk zhongwen"},
                                                    {"中文~5D68BC54.txt", "big5 zhongwen"},
                                                    {"“q.txt", "cp1252 quote"},
                                                    {"\xC2\x81ÿ.bin", "no charset"},
                                                    {"plain.txt", "ascii"}};
  return m;
}

// For the client core (auto_sim_test): every spelling a session lists resolves and reads,
// in that session and in a fresh one. café in UTF-8, Latin-1 and GBK, 中文 in UTF-8, GBK
// and Big5, bytes no charset decodes, an ASCII name, and a Latin-1 and a GBK folder each
// holding a file named in its charset.
inline constexpr const char *kMixedClientTree = R"({"exports":[{"path":"/export","root":[
  {"name":"mixed","children":[
    {"name":"café.txt","text":"utf8 cafe"},
    {"name":"hex:636166e92e747874","text":"latin1 cafe"},
    {"name":"hex:636166a8a62e747874","text":"gbk cafe"},
    {"name":"中文.txt","text":"utf8 zhongwen"},
    {"name":"hex:d6d0cec42e747874","text":"gbk zhongwen"},
    {"name":"hex:a4a4a4e52e747874","text":"big5 zhongwen"},
    {"name":"hex:81ff2e62696e","text":"no charset"},
    {"name":"plain.txt","text":"ascii"},
    {"name":"hex:636166e9","children":[{"name":"hex:7468e92e747874","text":"inner latin1"}]}]},
  {"name":"hex:d6d0cec4","children":[{"name":"hex:b2e2cad42e747874","text":"inner gbk"}]}]}]})";

// For the adapters (auto_host_test): every .mkv file's locator reads back that file. café
// and 中文 in two spellings each, a Big5 name, bytes no charset decodes, and a Latin-1
// folder holding a Latin-1 name.
inline constexpr const char *kMixedMediaTree = R"({"exports":[{"path":"/share","root":[
  {"name":"mixed","children":[
    {"name":"café.mkv","text":"utf8 cafe"},
    {"name":"hex:636166e92e6d6b76","text":"latin1 cafe"},
    {"name":"中文.mkv","text":"utf8 zhongwen"},
    {"name":"hex:d6d0cec42e6d6b76","text":"gbk zhongwen"},
    {"name":"hex:aad7aaeac2c3c0732e6d6b76","text":"big5 wohu"},
    {"name":"hex:81ff2e6d6b76","text":"no charset"},
    {"name":"hex:636166e9","children":[{"name":"hex:7468e92e6d6b76","text":"inner latin1"}]}]}]}]})";

} // namespace kvtrees
