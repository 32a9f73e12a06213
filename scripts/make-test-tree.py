#!/usr/bin/env python3
"""Builds the trees that the real NFS server exports for the tests, and a manifest of the
big one: one line per entry, "kind<TAB>size<TAB>path<TAB>target", path and link target
percent-encoded bytes (every byte outside A-Z a-z 0-9 . _ - / as %XX)."""
import os
import random
import sys

BIG_COUNT = 100000
FOLDER250_COUNT = 250
# Sizes around the usual READ sizes and page boundaries, up to a few MiB.
FILE_SIZES = {
    "empty.bin": 0, "one.bin": 1, "f100.bin": 100, "f4095.bin": 4095, "f4096.bin": 4096,
    "f4097.bin": 4097, "f32767.bin": 32767, "f32768.bin": 32768, "f65537.bin": 65537,
    "f1m.bin": 1 << 20, "f1m_plus.bin": (1 << 20) + 4093, "f3m.bin": 3 * (1 << 20) + 123,
}
LATIN1_NAMES = ["café.txt", "Ärger.txt", "naïve", "ñandú.bin", "plain.txt"]
GBK_NAMES = ["中文.txt", "测试目录", "数据.bin", "plain.txt"]
# Traditional names as a Taiwanese or Hong Kong machine writes them (code page 950).
BIG5_NAMES = ["電影.mkv", "無間道.avi", "周杰倫 - 七里香.mp3", "新資料夾", "plain.txt"]
# One folder as a share written by many machines: the same text in two byte spellings
# (UTF-8 and Latin-1 café, UTF-8 and GBK 中文), Big5, Windows-1252 quotes, and bytes that
# no charset decodes. Files hold 64 random bytes each; the folder holds one of each kind.
MIXED_NAMES = [b"caf\xc3\xa9.txt", "café.txt".encode("latin-1"), "中文.txt".encode("utf-8"),
               "中文.txt".encode("gbk"), "電影.mkv".encode("big5"), "“quoted”.txt".encode("cp1252"),
               b"\x81\xff.bin", b"plain.txt"]
MIXED_DIR = "répertoire".encode("latin-1")
ODD_NAMES = ["with space.txt", "two  spaces.txt", "plus+sign.txt", "percent%20sign.txt",
             "100%.txt", "ünïcödé.txt", "日本語.txt", "emoji\U0001F600.txt", "semi;colon.txt",
             "hash#tag.txt", "question?.txt", "amp&er.txt", "quote'single.txt"]


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def build_big(root, rng):
    os.makedirs(root)
    files = os.path.join(root, "files")
    os.makedirs(files)
    for name, size in FILE_SIZES.items():
        write(os.path.join(files, name), rng.randbytes(size))
    write(os.path.join(files, "hello.txt"), b"hello, world\n")

    deep = os.path.join(root, "nested", "a", "b", "c", "d")
    os.makedirs(deep)
    write(os.path.join(deep, "deep.txt"), b"deep file\n")
    write(os.path.join(root, "nested", "a", "mid.bin"), rng.randbytes(5000))
    os.makedirs(os.path.join(root, "nested", "empty_dir"))

    big = os.path.join(root, "big100k")
    os.makedirs(big)
    for i in range(BIG_COUNT):
        os.close(os.open(os.path.join(big, "e%06d" % i), os.O_CREAT | os.O_WRONLY, 0o644))

    f250 = os.path.join(root, "dir250")
    os.makedirs(f250)
    for i in range(FOLDER250_COUNT):
        write(os.path.join(f250, "f%03d.txt" % i), b"entry %d\n" % i)

    links = os.path.join(root, "links")
    os.makedirs(links)
    os.symlink("../files/hello.txt", os.path.join(links, "to_file"))
    os.symlink("../nested", os.path.join(links, "to_dir"))
    os.symlink("../does/not/exist", os.path.join(links, "dangling"))

    latin1 = os.path.join(root, "latin1").encode()
    os.makedirs(latin1)
    for name in LATIN1_NAMES:
        write(os.path.join(latin1, name.encode("latin-1")), name.encode("utf-8") + b"\n")
    for folder, names, codec in [("gbk", GBK_NAMES, "gbk"), ("big5", BIG5_NAMES, "cp950")]:
        base = os.path.join(root, folder).encode()
        os.makedirs(base)
        for name in names:
            p = os.path.join(base, name.encode(codec))
            if "." in name:
                write(p, name.encode("utf-8") + b"\n")
            else:
                os.makedirs(p)
                write(os.path.join(p, "inner.txt".encode()), b"inner\n")

    # Its own generator, so the files made after it stay as they were before it existed.
    mixed_rng = random.Random(20261224)
    mixed = os.path.join(root, "mixed").encode()
    os.makedirs(os.path.join(mixed, MIXED_DIR))
    for name in MIXED_NAMES:
        write(os.path.join(mixed, name), mixed_rng.randbytes(64))
    write(os.path.join(mixed, MIXED_DIR, "fichier été.txt".encode("latin-1")), mixed_rng.randbytes(64))

    hidden = os.path.join(root, "hidden")
    os.makedirs(hidden)
    for d in [".hidden", ".git", "$dollar", "@at", "visible_dir"]:
        os.makedirs(os.path.join(hidden, d))
    for f in [".profile", "$file.txt", "@file.txt", "visible.txt"]:
        write(os.path.join(hidden, f), b"x\n")
    write(os.path.join(hidden, ".hidden", "inside.txt"), b"inside\n")

    odd = os.path.join(root, "names")
    os.makedirs(odd)
    for name in ODD_NAMES:
        write(os.path.join(odd, name), name.encode("utf-8") + b"\n")


def build_small(root, rng):
    os.makedirs(os.path.join(root, "sub"))
    write(os.path.join(root, "readme.txt"), b"small export\n")
    write(os.path.join(root, "sub", "data.bin"), rng.randbytes(10000))


SAFE = set(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._-/")


def pct(b):
    return "".join(chr(c) if c in SAFE else "%%%02X" % c for c in b)


def write_manifest(root, out):
    rootb = os.fsencode(root)
    lines = []
    for dirpath, dirnames, filenames in os.walk(rootb):
        rel_dir = os.path.relpath(dirpath, rootb)
        if rel_dir == b"big100k":
            dirnames[:] = []
            continue  # its entries are e000000 .. e099999, all empty files
        dirnames.sort()
        for name in sorted(dirnames + filenames):
            full = os.path.join(dirpath, name)
            rel = os.path.relpath(full, rootb)
            if os.path.islink(full):
                lines.append("link\t0\t%s\t%s" % (pct(rel), pct(os.readlink(full))))
            elif os.path.isdir(full):
                lines.append("dir\t0\t%s\t" % pct(rel))
            else:
                lines.append("file\t%d\t%s\t" % (os.path.getsize(full), pct(rel)))
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")


def main():
    if len(sys.argv) != 4:
        sys.exit("usage: make-test-tree.py BIG_ROOT SMALL_ROOT MANIFEST")
    big, small, manifest = sys.argv[1:]
    rng = random.Random(20261222)
    build_big(big, rng)
    build_small(small, rng)
    write_manifest(big, manifest)


if __name__ == "__main__":
    main()
