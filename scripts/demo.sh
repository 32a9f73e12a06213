#!/usr/bin/env bash
# First run for newcomers: installs what is missing, builds the library and kvnfs, and
# shows kvnfs against the simulated server built into the library: the exports, a
# listing, one entry, a streamed file with its checksum, and a folder of mixed charsets.
set -euo pipefail
cd "$(dirname "$0")/.."

if [[ $(id -u) -eq 0 ]]; then
  scripts/install-deps.sh
else
  sudo scripts/install-deps.sh
fi
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target kvnfs >/dev/null

kvnfs() { build/kvnfs "$@"; }
show() {
  printf '\n$ kvnfs %s\n' "$*"
  kvnfs "$@"
}

show exports --sim nfs://demo/
show ls -l --sim nfs://demo/media
show ls -l --sim nfs://demo/media/Movies
show stat --sim "nfs://demo/media/Movies/Sintel%202010.mp4"
printf '\n$ kvnfs cat --sim nfs://demo/media/Movies/Sintel%%202010.mp4 | sha256sum\n'
kvnfs cat --sim "nfs://demo/media/Movies/Sintel%202010.mp4" | sha256sum
show bench --sim "nfs://demo/media/Movies/Big%20Buck%20Bunny%20(2008).mkv"
show ls --sim --fault jukebox=3 nfs://demo/media/中文电影
# A share written by many machines: UTF-8, Latin-1, GBK and Big5 names in one folder.
show ls --sim nfs://demo/share/mixed
show charset --sim nfs://demo/share/mixed
show ls --sim --charset auto:gbk nfs://demo/share/mixed
printf '\nMore: build/kvnfs --help\n'
