#!/usr/bin/env python3
"""Instructions per iteration of a benchmark's loop bodies, counted by
valgrind's callgrind: a load-free figure beside the timed ratios.

The loop bodies must be functions of their own (not inlined) that run once
per iteration and nowhere else; only their instructions are counted, the
set-up's are not.

Usage: scripts/instructions-per-iteration.py PROGRAM FILTER FUNCTION...
Example:
  scripts/instructions-per-iteration.py build/bin/e2ee_group_bench \\
    '^AddCommit(FixedFloor)? members:100/' \\
    add_commit_round complete_floor_round fixed_floor_round
prints each function's instructions per call and each one's ratio to the
first function's.
"""
import os
import re
import subprocess
import sys
import tempfile


def main() -> int:
    if len(sys.argv) < 4:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    program, bench_filter, functions = sys.argv[1], sys.argv[2], sys.argv[3:]
    env = dict(os.environ)
    env.setdefault("ORVANTA_BENCH_ROUNDS", "1")
    env.setdefault("ORVANTA_BENCH_MIN_TIME", "0.2")
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "callgrind.out")
        command = ["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}"]
        command += [f"--toggle-collect=*{f}(*" for f in functions]
        command += [program, f"--benchmark_filter={bench_filter}"]
        subprocess.run(command, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        annotated = subprocess.run(
            ["callgrind_annotate", "--inclusive=yes", "--tree=caller", "--threshold=100", out],
            check=True, capture_output=True, text=True).stdout
    lines = annotated.splitlines()
    name = re.compile(r"[:\s](" + "|".join(map(re.escape, functions)) + r")\(")
    per_call = {}
    for i, line in enumerate(lines):
        # "  1,234 (12.3%)  *  ???:ns::name(args) [object]", preceded by its
        # callers, "  1,234 (12.3%)  <  ???:caller (42x) [object]".
        m = re.match(r"\s*([\d,]+) \([^)]*\)\s+\*\s", line)
        f = name.search(line[m.end():]) if m else None
        if not f or f.group(1) in per_call:
            continue
        calls, j = 0, i - 1
        while j >= 0 and re.match(r"\s*[\d,]+ \([^)]*\)\s+<", lines[j]):
            c = re.search(r"\((\d+)x\)", lines[j])
            calls += int(c.group(1)) if c else 0
            j -= 1
        if calls:
            per_call[f.group(1)] = int(m.group(1).replace(",", "")) / calls
    missing = [f for f in functions if f not in per_call]
    if missing:
        print("not found or never called: " + ", ".join(missing), file=sys.stderr)
        return 1
    first = per_call[functions[0]]
    for f in functions:
        print(f"{f:28} {per_call[f]:>14,.0f} instructions per call   {functions[0]} / {f}: {first / per_call[f]:.3f}x")
    return 0


if __name__ == "__main__":
    sys.exit(main())
