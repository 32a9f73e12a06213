#!/usr/bin/env python3
"""Summarises the logs of bench/compare.sh as Markdown tables.

   bench/compare_summary.py [DIR]   (default build-bench/compare)

For every figure of ours: the median over the runs of build A and of build B, the median of
the per-pair ratios B/A, and each build's spread over its runs (largest over smallest run
median, minus 1). libnfs runs in every run of both builds with the same code, so its B/A
ratio and spread show what the machine alone moves between runs.
"""
import glob
import os
import re
import statistics
import sys

NUM = r"([0-9.]+)"


def parse_run(text):
    """kvnfsc_bench: {(workload, metric): (ours, libnfs)}."""
    out = {}
    for m in re.finditer(r"^(\w+)\s+(MB/s|cpu/MiB|wall|cpu)\s+ours\s+" + NUM + r"(?: m?s)?\s+libnfs\s+" + NUM,
                         text, re.M):
        out[(m[1], m[2])] = (float(m[3]), float(m[4]))
    for m in re.finditer(r"^(\w+)\s+per-round ratios, median: wall " + NUM, text, re.M):
        out[(m[1], "ours/libnfs wall")] = (float(m[2]), None)
    return out


def parse_stream(text):
    """kvnfsc_stream_bench: {(table, row, client, metric): value}."""
    out = {}
    names = ["ours+ra", "ours", "libnfs+ra", "libnfs"]
    for line in text.splitlines():
        m = re.match(r"^(\d+ms(?:/60M)?)\s+(\d+)\s+\|(.*)$", line)
        if m:
            cells = [c.split() for c in m[3].split("|")]
            for name, cell in zip(names, cells):
                out[("stream", f"{m[1]} {int(m[2]) // 1024} KiB", name, "MB/s")] = float(cell[0])
                out[("stream", f"{m[1]} {int(m[2]) // 1024} KiB", name, "CPU ms/MiB")] = float(cell[2])
                out[("stream", f"{m[1]} {int(m[2]) // 1024} KiB", name, "fetched")] = float(cell[4])
            if len(cells) > len(names):  # the per-round median of ours+ra over libnfs+ra
                out[("stream", f"{m[1]} {int(m[2]) // 1024} KiB", "ours+ra/libnfs+ra", "MB/s")] = \
                    float(cells[len(names)][0])
            continue
        m = re.match(r"^  (ours\+ra|ours)\s+" + NUM + r" s\s+fetched/delivered " + NUM, line)
        if m:
            out[("random", "2000 x 256 KiB", m[1], "s")] = float(m[2])
            continue
        m = re.match(r"^  rtt (\d+) ms( \(60 MB/s\))?:  (ours\+ra open.*)$", line)
        if m:
            row = f"{m[1]} ms" + (", 60 MB/s" if m[2] else "")
            for c in re.finditer(r"(\S+) open " + NUM + " seek " + NUM, m[3]):
                out[("first byte", row, c[1], "open ms")] = float(c[2])
                out[("first byte", row, c[1], "seek ms")] = float(c[3])
            continue
        m = re.match(r"^  rtt (\d+) ms( \(60 MB/s\))?: idle " + NUM + r"\s+during ours\+ra " + NUM +
                     r" \(max " + NUM + r"\)\s+during ours " + NUM, line)
        if m:
            row = f"{m[1]} ms" + (", 60 MB/s" if m[2] else "")
            out[("stat", row, "idle", "ms")] = float(m[3])
            out[("stat", row, "during ours+ra", "ms")] = float(m[4])
            out[("stat", row, "during ours", "ms")] = float(m[6])
    return out


def load(directory, workload):
    """{label: {pair: parsed}}"""
    runs = {"a": {}, "b": {}}
    for path in sorted(glob.glob(os.path.join(directory, f"*-*-{workload}.txt"))):
        label, pair, _ = os.path.basename(path).split("-", 2)
        with open(path, encoding="utf-8") as f:
            text = f.read()
        runs[label][int(pair)] = parse_run(text) if workload == "run" else parse_stream(text)
    return runs


def spread(values):
    return max(values) / min(values) - 1 if values and min(values) > 0 else float("nan")


def stats(runs, get):
    """Median of A, median of B, median of per-pair B/A, spread of A, spread of B, n pairs."""
    pairs = sorted(set(runs["a"]) & set(runs["b"]))
    a = [get(runs["a"][p]) for p in pairs]
    b = [get(runs["b"][p]) for p in pairs]
    ok = [(x, y) for x, y in zip(a, b) if x is not None and y is not None]
    if not ok:
        return None
    a, b = [x for x, _ in ok], [y for _, y in ok]
    ratios = [y / x for x, y in ok if x > 0]
    return (statistics.median(a), statistics.median(b), statistics.median(ratios) if ratios else float("nan"),
            spread(a), spread(b), len(ok))


def fmt(v):
    if v is None:
        return ""
    return f"{v:.2f}" if abs(v) < 10 else f"{v:.1f}" if abs(v) < 1000 else f"{v:.0f}"


def pct(v):
    return f"{v * 100:.0f} %"


def cell(s):
    """A cell: median of A / median of B (median per-pair ratio B/A)."""
    return f"{fmt(s[0])} / {fmt(s[1])} ({s[2]:.2f})" if s else ""


def keys_of(runs):
    keys = []
    for p in runs["a"].values():
        keys += [k for k in p if k not in keys]
    return keys


def run_tables(runs):
    n = len(set(runs["a"]) & set(runs["b"]))
    print(f"kvnfsc_bench, {n} pairs; cells: median of the runs of A / of B (median per-pair ratio B/A); "
          "spread: largest over smallest run median, minus 1\n")
    print("| workload | metric | ours | ours spread A, B | libnfs | libnfs spread A, B |")
    print("|---|---|---|---|---|---|")
    for k in keys_of(runs):
        if k[1] in ("wall", "cpu") and k[0] != "list":  # MB/s and cpu/MiB say it for the reads
            continue
        s = stats(runs, lambda r, k=k: r.get(k, (None, None))[0])
        peer = stats(runs, lambda r, k=k: r.get(k, (None, None))[1])
        print(f"| {k[0]} | {k[1]} | {cell(s)} | {pct(s[3])}, {pct(s[4])} | {cell(peer)} | "
              + (f"{pct(peer[3])}, {pct(peer[4])} |" if peer else " |"))
    print()


def stream_tables(runs):
    n = len(set(runs["a"]) & set(runs["b"]))
    keys = keys_of(runs)
    print(f"kvnfsc_stream_bench, {n} pairs; cells: A / B (median per-pair ratio B/A)\n")
    for table, metric in (("stream", "MB/s"), ("stream", "CPU ms/MiB"), ("random", "s"),
                          ("first byte", "open ms"), ("first byte", "seek ms"), ("stat", "ms")):
        rows = [k for k in keys if k[0] == table and k[3] == metric]
        if not rows:
            continue
        clients = list(dict.fromkeys(k[2] for k in rows))
        print(f"{table}, {metric}:\n")
        print("| row | " + " | ".join(clients) + " |")
        print("|---|" + "---|" * len(clients))
        for row in dict.fromkeys(k[1] for k in rows):
            cells = [cell(stats(runs, lambda r, k=(table, row, c, metric): r.get(k))) for c in clients]
            print(f"| {row} | " + " | ".join(cells) + " |")
        print()
    fetched = [k for k in keys if k[3] == "fetched"]
    diffs = [abs(runs[lab][p][k] - runs["a"][min(runs["a"])][k])
             for k in fetched for lab in "ab" for p in runs[lab] if k in runs[lab][p]]
    if diffs:
        print(f"fetched/delivered: largest difference from the first run of A {max(diffs):.3f}\n")


def main():
    directory = sys.argv[1] if len(sys.argv) > 1 else "build-bench/compare"
    run = load(directory, "run")
    if run["a"] and run["b"]:
        run_tables(run)
    stream = load(directory, "stream")
    if stream["a"] and stream["b"]:
        stream_tables(stream)


if __name__ == "__main__":
    main()
