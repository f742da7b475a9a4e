#!/usr/bin/env python3
"""Runs the benchmark pairs of bench/ interleaved and prints one table.

A pair is found by name: every benchmark program bench/<name>_bench names its
cases "CASE/kivo[/ARGS]" and "CASE/PEER[/ARGS]"; the two run the same work,
ours and the peer's. Nothing here lists the cases: a new program or case that
follows the naming is picked up as it is.

Each round runs every member of every pair once, in a process of its own,
under the same CPU list (taskset -c) when one is given; the order of kivo and
its peers alternates from round to round. The ratio is the median over the
rounds of kivo's time divided by the peer's time of the same round (lower is
better for kivo); the spread is the lowest and highest of those ratios.

A benchmark that reports an error (a wrong count, digest or reply), exits
non-zero or prints no result fails the whole run: the table is printed with
FAILED in its row and the exit status is 1.

    bench/run_table.py --build build-release --cpus 0,1 --rounds 5
    bench/run_table.py --filter 'pool_dispatch|hash_(insert|find)' --cpus 0,1
"""

import argparse
import json
import os
import re
import statistics
import subprocess
import sys
import tempfile


def split_name(name):
    """'case/who/args...' -> (case key, who); None for names of another form."""
    parts = name.split("/")
    if len(parts) < 2:
        return None
    key = "/".join([parts[0]] + parts[2:])
    return key, parts[1]


def list_tests(binary):
    out = subprocess.run([binary, "--benchmark_list_tests=true"], capture_output=True,
                         text=True, timeout=120)
    if out.returncode != 0:
        raise RuntimeError("%s --benchmark_list_tests failed: %s" % (binary, out.stderr))
    return [line.strip() for line in out.stdout.splitlines() if line.strip()]


def discover(bench_dir, pattern):
    """Pairs as (program, key, kivo name, [(peer, name)...]), in program order."""
    pairs = []
    for entry in sorted(os.listdir(bench_dir)):
        path = os.path.join(bench_dir, entry)
        if not entry.endswith("_bench") or not os.access(path, os.X_OK) or os.path.isdir(path):
            continue
        groups = {}
        order = []
        for name in list_tests(path):
            split = split_name(name)
            if split is None:
                continue
            key, who = split
            if key not in groups:
                groups[key] = {}
                order.append(key)
            groups[key][who] = name
        for key in order:
            members = groups[key]
            if "kivo" not in members or len(members) < 2:
                continue
            if pattern and not re.search(pattern, key):
                continue
            peers = [(who, n) for who, n in members.items() if who != "kivo"]
            pairs.append((path, key, members["kivo"], peers))
    return pairs


def run_one(binary, name, cpus, min_time, timeout):
    """Real time per iteration in ns, or raises with the benchmark's own words."""
    with tempfile.NamedTemporaryFile(suffix=".json") as result:
        cmd = [binary, "--benchmark_filter=^%s$" % re.escape(name),
               "--benchmark_out=%s" % result.name, "--benchmark_out_format=json",
               "--benchmark_min_time=%g" % min_time]
        if cpus:
            cmd = ["taskset", "-c", cpus] + cmd
        try:
            out = subprocess.run(cmd, capture_output=True, text=True, timeout=timeout)
        except subprocess.TimeoutExpired:
            raise RuntimeError("timed out after %d s" % timeout)
        if out.returncode != 0:
            raise RuntimeError("exit status %d: %s" % (out.returncode,
                                                       (out.stdout + out.stderr).strip()[-400:]))
        try:
            with open(result.name) as f:
                doc = json.load(f)
        except ValueError:
            raise RuntimeError("no result: %s" % (out.stdout + out.stderr).strip()[-400:])
    scale = {"ns": 1.0, "us": 1e3, "ms": 1e6, "s": 1e9}
    for b in doc.get("benchmarks", []):
        if b.get("run_type", "iteration") != "iteration":
            continue
        if b.get("error_occurred"):
            raise RuntimeError("benchmark error: %s" % b.get("error_message", "?"))
        return b["real_time"] * scale.get(b.get("time_unit", "ns"), 1.0)
    raise RuntimeError("no result reported")


def fmt_time(ns):
    for unit, div in (("s", 1e9), ("ms", 1e6), ("us", 1e3)):
        if ns >= div:
            return "%.3g %s" % (ns / div, unit)
    return "%.3g ns" % ns


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build", default=os.path.join(os.path.dirname(here), "build-release"),
                    help="build directory holding bench/ (default: build-release)")
    ap.add_argument("--cpus", default="", help="CPU list for taskset -c (default: no mask)")
    ap.add_argument("--rounds", type=int, default=5, help="interleaved rounds (default 5)")
    ap.add_argument("--filter", default="", help="regular expression on the case names")
    ap.add_argument("--min-time", type=float, default=0.2,
                    help="seconds of each measurement (default 0.2)")
    ap.add_argument("--timeout", type=int, default=300, help="seconds allowed per run")
    ap.add_argument("--list", action="store_true", help="only list the pairs found")
    ap.add_argument("--json", help="also write the rows to this file")
    args = ap.parse_args()

    bench_dir = os.path.join(args.build, "bench")
    if not os.path.isdir(bench_dir):
        sys.exit("no benchmark directory %s (build with KIVO_BUILD_BENCH=ON)" % bench_dir)
    pairs = discover(bench_dir, args.filter)
    if not pairs:
        sys.exit("no benchmark pairs found in %s" % bench_dir)
    if args.list:
        for path, key, _, peers in pairs:
            print("%-18s %-44s %s" % (os.path.basename(path), key, " ".join(p for p, _ in peers)))
        return 0

    times = {}  # (key, who) -> [ns per round]
    failed = {}  # key -> message
    for r in range(args.rounds):
        for path, key, kivo_name, peers in pairs:
            if key in failed:
                continue
            members = [("kivo", kivo_name)] + peers
            if r % 2 == 1:
                members.reverse()
            for who, name in members:
                try:
                    t = run_one(path, name, args.cpus, args.min_time, args.timeout)
                except RuntimeError as e:
                    failed[key] = "%s: %s" % (name, e)
                    print("FAILED %s" % failed[key], file=sys.stderr)
                    break
                times.setdefault((key, who), []).append(t)
        print("round %d of %d done" % (r + 1, args.rounds), file=sys.stderr)

    rows = []
    for path, key, _, peers in pairs:
        for who, _ in peers:
            if key in failed:
                rows.append({"case": key, "peer": who, "failed": failed[key]})
                continue
            k = times[(key, "kivo")]
            p = times[(key, who)]
            ratios = [a / b for a, b in zip(k, p) if b > 0]
            rows.append({
                "case": key, "peer": who, "kivo_ns": statistics.median(k),
                "peer_ns": statistics.median(p), "ratio": statistics.median(ratios),
                "spread": [min(ratios), max(ratios)], "rounds": len(ratios)})

    mask = args.cpus or "all"
    print("cpus: %s, rounds: %d, build: %s" % (mask, args.rounds, args.build))
    print("%-44s %10s  %-20s %10s %7s  %s" % ("case", "kivo", "peer", "peer time", "ratio",
                                             "spread"))
    for row in rows:
        if "failed" in row:
            print("%-44s %10s  %-20s %10s %7s  %s" % (row["case"], "FAILED", row["peer"], "", "",
                                                     row["failed"][:60]))
            continue
        print("%-44s %10s  %-20s %10s %7.2f  %.2f-%.2f" % (
            row["case"], fmt_time(row["kivo_ns"]), row["peer"], fmt_time(row["peer_ns"]),
            row["ratio"], row["spread"][0], row["spread"][1]))
    if args.json:
        with open(args.json, "w") as f:
            json.dump({"cpus": mask, "rounds": args.rounds, "rows": rows}, f, indent=1)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
