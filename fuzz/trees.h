// Simulated-server trees shared by the fuzz targets and the tests that write their seeds.
#pragma once

namespace kvfuzz {

// The export /e holds the folder d with a subfolder, a file given as text, a large
// generated file, a link and 70 generated files (more than one directory page), a denied
// folder and a name with a NUL and a 0xFF byte; /2 is empty.
constexpr const char *kTree = R"({"exports":[{"path":"/e","groups":["g"],"root":[
  {"name":"d","children":[{"name":"sub","children":[{"name":"f","size":300000}]},
   {"name":"t","text":"abc"},{"name":"l","symlink":"sub/f"}],"generate":70},
  {"name":"x","deny":true,"children":[]},{"name":"hex:00ff"}]},{"path":"/2"}]})";

// Exports with spaces, reserved characters, a root export and one with "//" inside.
constexpr const char *kVpathTree = R"({"exports":[
  {"path":"/srv/media","root":[{"name":"Movies","children":[{"name":"a b.mkv","size":10},
    {"name":"l","symlink":"a b.mkv"},{"name":".hidden","children":[]}]},{"name":"x%y","size":1}]},
  {"path":"/","root":[{"name":"hex:c3a9","size":3},{"name":"d","children":[],"generate":3}]},
  {"path":"/a//b/","root":{"children":[{"name":"z","size":0}]}}]})";

} // namespace kvfuzz
