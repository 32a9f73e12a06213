#!/usr/bin/env python3
"""Checks every #include of the library's sources (src/) and of the tools that have a row
(tools/kvnfs) against the layer table in ARCHITECTURE.md, the one place the rules live.
Usage: check-layers.py [--root DIR]. Exits 1 on an include the table does not allow, 2 when
the table cannot be read or does not match the tree (a folder without a row, a stale row)."""
import argparse
import fnmatch
import os
import re
import sys

INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]')
SOURCE_EXT = ('.c', '.cc', '.cpp', '.h', '.hpp', '.inc')
TABLE_HEAD = ['layer', 'may include', 'others may include']
NONE_MARKS = ('', '-', '—')


class TableError(Exception):
    pass


class Row:
    def __init__(self, key, layers, public, shared):
        self.key = key            # folder below src/ ("sim/front"), or a path below the root
        self.layers = layers      # row keys it may include
        self.public = public      # public headers it may include
        self.shared = shared      # patterns of its headers other rows may include
        self.is_file = key.endswith(SOURCE_EXT)


# The files directly in src/ (the shared library's own source) may include no header of
# the tree.
LINK_UNIT = Row('src', set(), set(), [])


def cell_items(cell):
    """The comma-separated entries of a cell, without backticks and (remarks)."""
    prev = None
    while prev != cell:
        prev, cell = cell, re.sub(r'\([^()]*\)', '', cell)
    out = []
    for item in cell.split(','):
        item = item.strip().strip('`').strip()
        if item not in NONE_MARKS:
            out.append(item)
    return out


def table_lines(text):
    """The lines of the first table in the section "## Layers" whose head is TABLE_HEAD."""
    section = re.search(r'^## Layers\s*$(.*?)(?=^## |\Z)', text, re.M | re.S)
    if not section:
        raise TableError('ARCHITECTURE.md has no "## Layers" section')
    lines = [l.strip() for l in section.group(1).splitlines()]
    for i, line in enumerate(lines):
        cells = [c.strip().lower() for c in line.strip('|').split('|')] if line.startswith('|') else []
        if cells == TABLE_HEAD:
            rows = []
            for row in lines[i + 2:]:
                if not row.startswith('|'):
                    break
                rows.append([c.strip() for c in row.strip('|').split('|')])
            return rows
    raise TableError('the "## Layers" section of ARCHITECTURE.md has no table headed | ' +
                     ' | '.join(TABLE_HEAD) + ' |')


def tree_path(key):
    """Path below the root of a row key or header name: tools/... as written, else below src/."""
    return key if key.startswith('tools/') else 'src/' + key


def key_path(path):
    """The inverse of tree_path: how the table names the file at PATH below the root."""
    return path[4:] if path.startswith('src/') else path


class Checker:
    def __init__(self, root):
        self.root = root
        self.public = set()
        for name in os.listdir(os.path.join(root, 'include')):
            if name.endswith('.h'):
                self.public.add(name)
        cmake = os.path.join(root, 'cmake')
        for name in os.listdir(cmake) if os.path.isdir(cmake) else []:
            if name.endswith('.h.in'):  # written into the build's include directory
                self.public.add(name[:-3])
        self.rows = self.read_table()

    def exists(self, path, kind=os.path.isfile):
        return kind(os.path.join(self.root, path))

    def read_table(self):
        path = os.path.join(self.root, 'ARCHITECTURE.md')
        with open(path, encoding='utf-8') as f:
            raw = table_lines(f.read())
        rows = {}
        for cells in raw:
            if len(cells) != len(TABLE_HEAD):
                raise TableError('layer table row has %d cells, not %d: %s' %
                                 (len(cells), len(TABLE_HEAD), ' | '.join(cells)))
            key = cells[0].strip('`')
            layers, public = set(), set()
            for item in cell_items(cells[1]):
                (public if item.endswith('.h') else layers).add(item)
            rows[key] = Row(key, layers, public, cell_items(cells[2]))
        if not rows:
            raise TableError('the layer table has no rows')
        for row in rows.values():
            self.validate(row, rows)
        return rows

    def validate(self, row, rows):
        where = 'layer table row "%s"' % row.key
        if not self.exists(tree_path(row.key), os.path.isfile if row.is_file else os.path.isdir):
            raise TableError('%s names nothing in the tree (%s)' % (where, tree_path(row.key)))
        if row.is_file and not self.folder_row(os.path.dirname(row.key), rows):
            raise TableError('%s is a file in no folder of the table' % where)
        for layer in row.layers:
            if layer not in rows or rows[layer].is_file:
                raise TableError('%s may include "%s", which is no row of the table' % (where, layer))
        for header in row.public:
            if header not in self.public:
                raise TableError('%s may include `%s`, which is no public header' % (where, header))
        for pattern in row.shared:
            if not any(fnmatch.fnmatchcase(key_path(h), pattern) for h in self.files(tree_path(row.key))):
                raise TableError('%s shares `%s`, which matches no header' % (where, pattern))

    def folder_row(self, key, rows=None):
        """The row of the innermost folder of the table that holds KEY (a key-relative path)."""
        rows = rows if rows is not None else self.rows
        best = None
        for row in rows.values():
            if not row.is_file and (key == row.key or key.startswith(row.key + '/')):
                if best is None or len(row.key) > len(best.key):
                    best = row
        return best

    def files(self, top):
        """Source files below TOP (a path below the root), sorted, as paths below the root."""
        out = []
        for base, dirs, names in os.walk(os.path.join(self.root, top)):
            dirs.sort()
            for name in sorted(names):
                if name.endswith(SOURCE_EXT):
                    out.append(os.path.relpath(os.path.join(base, name), self.root))
        return out

    def resolve(self, path, quote, name):
        """What an include in PATH names: ('public', header), ('file', path below the root),
        or None for a system header."""
        candidates = ['src/' + name, 'include/' + name]
        if quote == '"':
            candidates.insert(0, os.path.normpath(os.path.join(os.path.dirname(path), name)))
        for cand in candidates:
            if self.exists(cand):
                if cand.startswith('include/'):
                    return ('public', cand[len('include/'):])
                return ('file', cand)
        if name in self.public:
            return ('public', name)
        return ('missing', name) if quote == '"' else None

    def check_file(self, path, row, problems):
        own = row
        layers, public = set(row.layers), set(row.public)
        if row.is_file:  # a file row adds to the row of its folder
            own = self.folder_row(os.path.dirname(row.key))
            layers |= own.layers
            public |= own.public
        count = 0
        with open(os.path.join(self.root, path), encoding='utf-8', errors='replace') as f:
            for lineno, line in enumerate(f, 1):
                m = INCLUDE_RE.match(line)
                if not m:
                    continue
                target = self.resolve(path, m.group(1), m.group(2))
                if target is None:
                    continue
                count += 1
                spelled = m.group(1) + m.group(2) + ('"' if m.group(1) == '"' else '>')
                where = '%s:%d: #include %s: ' % (path, lineno, spelled)
                kind, name = target
                if kind == 'missing':
                    problems.append(where + 'names no header of this tree')
                elif kind == 'public':
                    if name not in public:
                        problems.append(where + '%s may include the public headers %s only' %
                                        (row.key, ', '.join(sorted(public)) or '(none)'))
                else:
                    dest = self.folder_row(key_path(name))
                    if dest is None:
                        problems.append(where + 'the header is in no layer of the table')
                    elif dest is own:
                        continue
                    elif dest.key not in layers:
                        problems.append(where + '%s may include %s, not %s' %
                                        (row.key, ', '.join(sorted(layers)) or 'nothing', dest.key))
                    elif not any(fnmatch.fnmatchcase(key_path(name), p) for p in dest.shared):
                        problems.append(where + '%s is private to %s (it shares %s)' %
                                        (key_path(name), dest.key, ', '.join(dest.shared) or 'none'))
        return count

    def run(self):
        problems = []
        files = includes = 0
        for path in self.files('src') + self.files('tools'):
            key = key_path(path)
            row = self.rows.get(key) or self.folder_row(os.path.dirname(key))
            if row is None and '/' not in key:
                row = LINK_UNIT  # src/lib.cpp: the shared library's own source, in no layer
            if row is None:
                if path.startswith('src/'):
                    raise TableError('%s is in no layer of the table (add a row for its folder)' % path)
                continue  # a tool without a row is not checked
            files += 1
            includes += self.check_file(path, row, problems)
        if files == 0:
            raise TableError('no source files found below %s' % self.root)
        return files, includes, problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument('--root', default=os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
    args = parser.parse_args()
    try:
        files, includes, problems = Checker(args.root).run()
    except (TableError, OSError) as e:
        print('check-layers: %s' % e, file=sys.stderr)
        return 2
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print('check-layers: %d include(s) against the layer table in ARCHITECTURE.md' % len(problems),
              file=sys.stderr)
        return 1
    print('check-layers: %d files, %d includes of the tree, all as the layer table allows' % (files, includes))
    return 0


if __name__ == '__main__':
    sys.exit(main())
