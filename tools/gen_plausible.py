#!/usr/bin/env python3
"""Writes src/wire/plaustab.cpp: for every GBK (code page 936) and Big5 (code page 950)
double-byte pair, how plausible its character is in a name written in that charset, as a
cost in half bits (about -2 log2 of the character's share of text in that script).

The costs come from the Unicode Character Database's Unihan files (Debian's unicode-data
package, /usr/share/unicode/Unihan_*.txt.bz2):
  - kHanyuPinlu: occurrence counts of characters in modern Mandarin texts, the share of a
    simplified character, and through kSimplifiedVariant the share of its traditional form;
  - kGB0 (GB 2312, level 1 rows 16-55, level 2 rows 56-87) and kTGH (the General Standard
    Chinese Characters, levels 1-3) for simplified characters without counts;
  - kFrequency (levels 1-5 in traditional Chinese text) and kBigFive (frequent range
    A440-C67E, less frequent C940-F9D5) for traditional characters without counts.
A count, where there is one, decides; a level, where there is none.
A traditional form (one with a simplified variant of its own, outside GB 2312) costs more
in GBK, where simplified text rarely holds it. Characters other than Han ideographs cost
by the block they belong to: CJK punctuation and full-width forms are common in names,
kana less so, other symbols (Greek, Cyrillic, box drawing, pinyin letters) rarely.

Only regeneration needs the package and Python; the build uses the committed output.

Usage: python3 tools/gen_plausible.py [output path] [Unihan directory]
"""
import bz2
import math
import os
import re
import sys

LEADS = range(0x81, 0xFF)
TRAILS = range(0x40, 0xFF)
ENTRIES = len(LEADS) * len(TRAILS)

# Costs in bits of characters for which the data gives no count.
SIMPLIFIED_LEVEL = {1: 15.0, 2: 17.0, 3: 18.5}
TRADITIONAL_RANGE = {"frequent": 15.0, "less": 18.0}
TRADITIONAL_FORM_IN_GBK = 5.0  # extra bits for a traditional form read from GBK bytes
RAREST = 19.5
FLOOR = 4.0

# Characters other than Han ideographs, by block.
def symbol_cost(cp):
    if 0xFF01 <= cp <= 0xFF5E or 0x3000 <= cp <= 0x3011 or cp in (0x00B7, 0x2027, 0x30FB):
        return 10.0  # full-width ASCII, CJK brackets and marks, middle dots
    if 0x2010 <= cp <= 0x2026:
        return 10.5  # dashes, quotes, ellipsis
    if 0x3040 <= cp <= 0x30FF:
        return 15.0  # kana
    if 0x2160 <= cp <= 0x217F or 0x2460 <= cp <= 0x249B or 0x3220 <= cp <= 0x3229:
        return 14.0  # Roman, circled and bracketed numbers
    return RAREST


def read_unihan(directory, fields):
    values = {f: {} for f in fields}
    pattern = re.compile(r"^U\+([0-9A-F]+)\t(\w+)\t(.*)$")
    for name in sorted(os.listdir(directory)):
        if not (name.startswith("Unihan_") and name.endswith(".txt.bz2")):
            continue
        with bz2.open(os.path.join(directory, name), "rt", encoding="utf-8") as f:
            for line in f:
                m = pattern.match(line)
                if m and m.group(2) in values:
                    values[m.group(2)][int(m.group(1), 16)] = m.group(3)
    missing = [f for f in fields if not values[f]]
    assert not missing, f"no {missing} in {directory}"
    return values


def pinlu_counts(values):
    counts = {}
    for cp, text in values.items():
        counts[cp] = sum(int(n) for n in re.findall(r"\((\d+)\)", text))
    return counts


def build_costs(u):
    counts = pinlu_counts(u["kHanyuPinlu"])
    total = sum(counts.values())

    def count_cost(n):
        return max(FLOOR, -math.log2((n + 0.5) / total))

    simplified_of = {}
    for cp, text in u["kSimplifiedVariant"].items():
        variants = [int(v[2:], 16) for v in text.split()]
        if cp not in variants:
            simplified_of[cp] = variants[0]

    def simplified_level(cp):
        levels = []
        if cp in u["kGB0"]:
            levels.append(1 if int(u["kGB0"][cp][:2]) <= 55 else 2)
        if cp in u["kTGH"]:
            n = int(u["kTGH"][cp].split(":")[1])
            levels.append(1 if n <= 3500 else 2 if n <= 6500 else 3)
        return min(levels) if levels else None

    def gbk_cost(cp):
        level = simplified_level(cp)
        cost = RAREST if level is None else SIMPLIFIED_LEVEL[level]
        if cp in counts:
            cost = count_cost(counts[cp])
        if cp in simplified_of and cp not in u["kGB0"]:
            cost += TRADITIONAL_FORM_IN_GBK
        return cost

    # Traditional text: a character's own count, else its simplified form's; the levels of
    # kFrequency are calibrated on the characters that have both.
    def counted_traditional(cp):
        if cp in counts:
            return count_cost(counts[cp])
        s = simplified_of.get(cp)
        if s is not None and s in counts:
            return count_cost(counts[s])
        return None

    by_level = {}
    for cp, level in u["kFrequency"].items():
        c = counted_traditional(cp)
        if c is not None:
            by_level.setdefault(int(level), []).append(c)
    level_cost = {k: sorted(v)[len(v) // 2] for k, v in by_level.items()}

    def big5_cost(cp, pair):
        if 0xA440 <= pair <= 0xC67E:
            cost = TRADITIONAL_RANGE["frequent"]
        elif 0xC940 <= pair <= 0xF9D5:
            cost = TRADITIONAL_RANGE["less"]
        else:
            cost = RAREST
        if cp in u["kFrequency"]:
            cost = level_cost[int(u["kFrequency"][cp])]
        c = counted_traditional(cp)
        return cost if c is None else c

    return gbk_cost, big5_cost, level_cost, total


def is_han(cp):
    return 0x3400 <= cp <= 0x4DBF or 0x4E00 <= cp <= 0x9FFF or 0xF900 <= cp <= 0xFAFF


def build(codec, cost_of):
    table = [0] * ENTRIES
    for lead in LEADS:
        for trail in TRAILS:
            pair = lead << 8 | trail
            try:
                text = bytes((lead, trail)).decode(codec, errors="strict")
            except UnicodeDecodeError:
                continue
            if len(text) != 1:
                continue
            cp = ord(text)
            cost = cost_of(cp, pair) if is_han(cp) else symbol_cost(cp)
            table[(lead - 0x81) * len(TRAILS) + (trail - 0x40)] = min(255, round(2 * cost))
    return table


def emit(name, table, out):
    out.write(f"const uint8_t {name}[NX_DBCS_ENTRIES] = {{\n")
    for i in range(0, ENTRIES, 24):
        out.write("    " + ",".join(str(c) for c in table[i:i + 24]) + ",\n")
    out.write("};\n")


def main():
    root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    path = sys.argv[1] if len(sys.argv) > 1 else os.path.join(root, "src", "wire", "plaustab.cpp")
    unihan = sys.argv[2] if len(sys.argv) > 2 else "/usr/share/unicode"
    u = read_unihan(unihan, ["kHanyuPinlu", "kSimplifiedVariant", "kGB0", "kTGH", "kFrequency",
                             "kBigFive"])
    gbk_cost, big5_cost, level_cost, total = build_costs(u)
    gbk = build("gbk", lambda cp, pair: gbk_cost(cp))
    big5 = build("cp950", big5_cost)
    assert sum(1 for c in gbk if c) == 21791 and sum(1 for c in big5 if c) == 13752
    with open(path, "w", encoding="ascii", newline="\n") as out:
        out.write("// Costs in half bits of each GBK and Big5 pair's character in a name of that\n")
        out.write("// charset (0 = no character), generated by tools/gen_plausible.py from the\n")
        out.write("// Unicode Character Database's Unihan files: data derived and modified from\n")
        out.write("// them, under the Unicode notice in LICENSE. Do not edit by hand.\n")
        out.write(f"// Counted characters: {len(u['kHanyuPinlu'])} ({total} occurrences);\n"
                  "// kFrequency levels as bits: "
                  + ", ".join(f"{k}={v:.1f}" for k, v in sorted(level_cost.items())) + ".\n")
        out.write('#include "wire/wire.h"\n\n')
        emit("nx_plaus_gbk", gbk, out)
        out.write("\n")
        emit("nx_plaus_big5", big5, out)
    print(f"{path}: kFrequency levels {level_cost}")


if __name__ == "__main__":
    main()
