// The simulated server's tree used by the adapter tests: three exports ("/srv/media",
// "/" and "/data/"), names that need percent-encoding, a symbolic link, a hidden
// folder, a folder the server refuses, and generated folders of 250 and 100 files.
#pragma once

#include <map>
#include <string>

namespace hosttest {

inline const char *kTree = R"({"exports":[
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

// Contents of the tree's text files by virtual path.
inline const std::map<std::string, std::string> &tree_texts() {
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

constexpr int kProgNfs = 100003;
constexpr int kProcReaddirplus = 17;

} // namespace hosttest
