#!/usr/bin/env python3
"""The layer checker run on a copy of the tree: it passes on the tree as it is, fails with
the file, line and header of every include planted against the table, lets through what the
table allows, and refuses to pass when the table is missing or does not match the tree.
Usage: check_layers_test.py SOURCE_DIR."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

SOURCE = os.path.abspath(sys.argv.pop(1) if len(sys.argv) > 1 else
                         os.path.join(os.path.dirname(__file__), '..', '..'))
CHECKER = os.path.join(SOURCE, 'scripts', 'check-layers.py')

# (what, file, planted line, words the report must hold)
VIOLATIONS = [
    ('upward from wire', 'src/wire/xdr.cpp', '#include "client/client.h"',
     ['wire may include wire, not client']),
    ('upward in a header', 'src/transport/transport.h', '#include "api/api.h"',
     ['transport may include', 'not api']),
    ('sideways, server to client', 'src/sim/tree.cpp', '#include "client/client.h"',
     ['not client']),
    ('sideways, client to server', 'src/client/read.cpp', '#include "sim/sim.h"', ['not sim']),
    ('the library into the threaded front', 'src/api/select.cpp', '#include "sim/front/front.h"',
     ['not sim/front']),
    ('upward from host to the tool', 'src/host/vpath.cpp', '#include "../../tools/kvnfs/cli.h"',
     ['not tools/kvnfs']),
    ('a private header of another layer', 'src/host/vpath.cpp', '#include "api/state.h"',
     ['api/state.h is private to api']),
    ('angle brackets', 'src/wire/buffer.cpp', '#include <client/client.h>', ['not client']),
    ('a relative path', 'src/wire/xdr.cpp', '#include "../client/client.h"', ['not client']),
    ('spaces after the hash', 'src/wire/xdr.cpp', '#  include "transport/transport.h"',
     ['not transport']),
    ('a public header not in the row', 'src/wire/xdr.cpp', '#include "kvnfsc.h"',
     ['public headers']),
    ('a header that does not exist', 'src/client/read.cpp', '#include "client/engine.h"',
     ['names no header']),
    ('the link unit', 'src/lib.cpp', '#include "wire/wire.h"', ['src may include nothing']),
    ('the tool beyond the exported API', 'tools/kvnfs/main.cpp', '#include "client/client.h"',
     ['tools/kvnfs may include', 'not client']),
    ('the simulated server outside serve', 'tools/kvnfs/commands.cpp', '#include "sim/sim.h"',
     ['not sim']),
    ('serve beyond the simulated server', 'tools/kvnfs/serve.cpp', '#include "api/api.h"',
     ['not api']),
]

ALLOWED = [
    ('a layer below', 'src/client/read.cpp', '#include "transport/transport.h"'),
    ('a shared header of another layer', 'src/api/discover.cpp', '#include "client/discover.h"'),
    ('a private header in its own layer', 'src/api/stats.cpp', '#include "api/views.h"'),
    ('a public header the row names', 'src/host/vpath.cpp', '#include "kvrch.h"'),
    ('serve and the simulated server', 'tools/kvnfs/serve.cpp', '#include "sim/sim.h"'),
    ('serve and its folder', 'tools/kvnfs/serve.cpp', '#include "cli.h"'),
    ('a system header', 'src/wire/xdr.cpp', '#include <vector>'),
]


class LayerCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix='check-layers-')
        for d in ('src', 'include', 'tools', 'cmake'):
            shutil.copytree(os.path.join(SOURCE, d), os.path.join(self.tmp, d))
        shutil.copy(os.path.join(SOURCE, 'ARCHITECTURE.md'), self.tmp)

    def tearDown(self):
        shutil.rmtree(self.tmp)

    def run_checker(self):
        p = subprocess.run([sys.executable, CHECKER, '--root', self.tmp],
                           capture_output=True, text=True, timeout=60)
        return p.returncode, p.stdout + p.stderr

    def edit(self, path, fn):
        full = os.path.join(self.tmp, path)
        with open(full, encoding='utf-8') as f:
            text = f.read()
        with open(full, 'w', encoding='utf-8') as f:
            f.write(fn(text))
        return text

    def plant(self, path, line):
        """Puts LINE first in PATH and gives back the text it had."""
        return self.edit(path, lambda t: line + '\n' + t)

    def restore(self, path, text):
        self.edit(path, lambda _: text)

    def test_tree_as_it_is_passes(self):
        rc, out = self.run_checker()
        self.assertEqual(rc, 0, out)
        self.assertRegex(out, r'[1-9]\d* files, [1-9]\d* includes')

    def test_planted_includes_fail_with_file_line_and_header(self):
        for what, path, line, words in VIOLATIONS:
            with self.subTest(what):
                before = self.plant(path, line)
                rc, out = self.run_checker()
                self.restore(path, before)
                self.assertEqual(rc, 1, out)
                spelled = line.split('include', 1)[1].strip()
                self.assertIn('%s:1: #include %s: ' % (path, spelled), out)
                for w in words:
                    self.assertIn(w, out)
                self.assertEqual(len([l for l in out.splitlines() if ':1: #include' in l]), 1, out)

    def test_includes_the_table_allows_pass(self):
        for what, path, line in ALLOWED:
            with self.subTest(what):
                before = self.plant(path, line)
                rc, out = self.run_checker()
                self.restore(path, before)
                self.assertEqual(rc, 0, out)

    def test_the_table_decides(self):
        # The same include passes once the row allows it: the rule comes from ARCHITECTURE.md.
        self.plant('src/wire/xdr.cpp', '#include "client/client.h"')
        self.assertEqual(self.run_checker()[0], 1)
        self.edit('ARCHITECTURE.md', lambda t: t.replace(
            '| wire      | wire  ', '| wire      | wire, client  ', 1))
        rc, out = self.run_checker()
        self.assertEqual(rc, 0, out)

    def test_a_table_that_does_not_match_fails(self):
        arch = 'ARCHITECTURE.md'
        cases = [
            ('no table', lambda t: t.replace('| layer     | may include', '| level | may include', 1),
             'no table headed'),
            ('no section', lambda t: t.replace('## Layers', '## Levels', 1), 'no "## Layers" section'),
            ('a folder without a row', lambda t: '\n'.join(
                l for l in t.splitlines() if not l.startswith('| host ')), 'src/host/'),
            ('an unknown layer in a row', lambda t: t.replace('| wire      | wire  ',
                                                              '| wire      | wire, engine  ', 1),
             '"engine", which is no row'),
            ('a row that names nothing', lambda t: t.replace('| sim/front |', '| sim/back |', 1),
             'names nothing in the tree'),
            ('a shared header that does not exist', lambda t: t.replace(
                '`host/host.h` |', '`host/host.h`, `host/gone.h` |', 1), 'matches no header'),
        ]
        for what, change, words in cases:
            with self.subTest(what):
                before = self.edit(arch, change)
                self.assertNotEqual(before, self.edit(arch, lambda t: t))
                rc, out = self.run_checker()
                self.restore(arch, before)
                self.assertEqual(rc, 2, out)
                self.assertIn(words, out)

    def test_a_new_folder_needs_a_row(self):
        os.makedirs(os.path.join(self.tmp, 'src', 'engine'))
        with open(os.path.join(self.tmp, 'src', 'engine', 'engine.cpp'), 'w') as f:
            f.write('#include "wire/wire.h"\n')
        rc, out = self.run_checker()
        self.assertEqual(rc, 2, out)
        self.assertIn('src/engine/engine.cpp is in no layer', out)


if __name__ == '__main__':
    unittest.main(verbosity=2)
