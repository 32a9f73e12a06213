// The demo tree served by `--sim` when no tree file is given: two exports with nested
// folders, names in several scripts, a folder whose names are UTF-8, Latin-1, GBK and
// Big5 bytes side by side (/share/mixed), a symbolic link, a hidden folder, a folder of
// generated files and one large file.
#include "cli.h"

const char *demo_tree_json() {
  return R"JSON({"exports":[
 {"path":"/media","groups":["192.168.1.0/24","*.home"],"root":[
  {"name":"README.txt","text":"Welcome to the kvnfs demo tree.\nEverything here is served by the simulated server inside the library.\n"},
  {"name":"Movies","children":[
   {"name":"Big Buck Bunny (2008).mkv","size":268435456,"mtime":1199145600},
   {"name":"Sintel 2010.mp4","size":5000000,"mtime":1285891200},
   {"name":"Trailer + Extras 100%.mkv","size":1234567},
   {"name":"Tears of Steel.mkv","size":7340032}]},
  {"name":"Series","children":[
   {"name":"Season 1","children":[
    {"name":"S01E01.mkv","size":3000000},{"name":"S01E02.mkv","size":3100000},
    {"name":"S01E03.mkv","size":3200000}]}]},
  {"name":"中文电影","children":[{"name":"卧虎藏龙.mkv","size":2000000},{"name":"字幕.srt","text":"1\n00:00:01,000 --> 00:00:02,000\n你好\n"}]},
  {"name":"Ελληνικά","children":[{"name":"Ταινία.mp4","size":1500000}]},
  {"name":"Русский","children":[{"name":"Фильм.avi","size":1600000}]},
  {"name":"日本語","children":[{"name":"映画.mkv","size":1700000}]},
  {"name":"Library","children":[],"generate":5000,"prefix":"clip_"},
  {"name":"latest.mkv","symlink":"Movies/Sintel 2010.mp4"},
  {"name":".thumbnails","children":[{"name":"cache.db","text":"not for browsing"}]},
  {"name":"$RECYCLE.BIN","children":[]}
 ]},
 {"path":"/share","groups":[],"root":[
  {"name":"notes.txt","text":"Shopping: milk, eggs, popcorn.\n"},
  {"name":"docs","children":[],"generate":3,"prefix":"doc"},
  {"name":"mixed","children":[
   {"name":"Amélie.mkv","size":1800000},
   {"name":"hex:416de96c69652e6d6b76","size":1810000},
   {"name":"hex:436166e92e6d7033","size":4000000},
   {"name":"hex:ced4bba2b2d8c1fa2e6d6b76","size":2000000},
   {"name":"hex:aad7aaeac2c3c0732e6d6b76","size":2100000},
   {"name":"日本語.srt","text":"1\n00:00:01,000 --> 00:00:02,000\nこんにちは\n"}]}
 ]}
]})JSON";
}
