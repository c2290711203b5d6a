#!/usr/bin/env python3
"""Lists the source files over a line limit and the functions over a line
limit, across the C++ sources and the page's TypeScript and Svelte.

    scripts/large-units.py [--file-lines 800] [--function-lines 150] [paths...]

Files are the ones git tracks (generated sources are not tracked). Function
extents come from universal-ctags: C++ functions and lambdas, TypeScript
functions, methods and arrow functions, and the script blocks of Svelte
components read as TypeScript. A lambda or arrow function is listed on its
own only when it alone is over the limit; its lines also count towards the
function around it. Exits 1 when anything is listed, so the script can
guard a tree.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

CPP = (".cpp", ".hpp", ".h", ".cc")
TS = (".ts", ".js")
SVELTE = (".svelte",)
SCRIPT_BLOCK = re.compile(r"(<script\b[^>]*>)(.*?)(</script>)", re.S)


def tracked_files(root, paths):
    out = subprocess.run(["git", "-C", root, "ls-files", "-z", "--", *paths], check=True, capture_output=True)
    names = [n for n in out.stdout.decode().split("\0") if n]
    return [n for n in names if n.endswith(CPP + TS + SVELTE) and not n.endswith(".gen.ts")]


def script_only(text):
    """The component's script blocks at their own line numbers; markup and
    styles become blank lines, so ctags' line numbers stay the file's."""
    pieces, last = [], 0
    for m in SCRIPT_BLOCK.finditer(text):
        pieces.append("\n" * text.count("\n", last, m.start(2)))
        pieces.append(m.group(2))
        last = m.end(2)
    pieces.append("\n" * text.count("\n", last))
    return "".join(pieces)


def ctags(paths, language):
    """Tags with an end line, one ctags run for all `paths`."""
    if not paths:
        return
    cmd = ["ctags", "--output-format=json", "--fields=+ne", "-f", "-", "-L", "-",
           "--kinds-C++=f", "--kinds-TypeScript=fmCv", "--language-force=" + language]
    out = subprocess.run(cmd, check=True, capture_output=True, text=True, input="\n".join(paths))
    for line in out.stdout.splitlines():
        tag = json.loads(line)
        if tag.get("_type") == "tag" and "end" in tag:
            yield tag


def functions(root, names):
    """(file name, tag) for every function of the files."""
    cpp = [n for n in names if n.endswith(CPP)]
    ts = [n for n in names if n.endswith(TS)]
    for language, group in (("C++", cpp), ("TypeScript", ts)):
        for tag in ctags([os.path.join(root, n) for n in group], language):
            yield os.path.relpath(tag["path"], root), tag
    with tempfile.TemporaryDirectory() as tmp:
        copies = {}
        for i, name in enumerate(n for n in names if n.endswith(SVELTE)):
            copy = os.path.join(tmp, f"{i}.ts")
            with open(os.path.join(root, name), encoding="utf-8") as f, open(copy, "w", encoding="utf-8") as out:
                out.write(script_only(f.read()))
            copies[copy] = name
        for tag in ctags(list(copies), "TypeScript"):
            yield copies[tag["path"]], tag


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--file-lines", type=int, default=800)
    parser.add_argument("--function-lines", type=int, default=150)
    parser.add_argument("paths", nargs="*")
    args = parser.parse_args()
    root = subprocess.run(["git", "rev-parse", "--show-toplevel"], check=True, capture_output=True,
                          text=True).stdout.strip()

    big_files, big_functions = [], []
    names = tracked_files(root, args.paths)
    for name in names:
        with open(os.path.join(root, name), encoding="utf-8", errors="replace") as f:
            lines = sum(1 for _ in f)
        if lines > args.file_lines:
            big_files.append((lines, name))
    for name, tag in functions(root, names):
        length = tag["end"] - tag["line"] + 1
        if length <= args.function_lines:
            continue
        label = tag["name"]
        if label.startswith("__anon") or label.startswith("AnonymousFunction"):
            label = "lambda in " + tag.get("scope", "?")
        elif tag.get("scope"):
            label = tag["scope"] + "::" + label
        big_functions.append((length, f"{name}:{tag['line']}", label))

    for lines, name in sorted(big_files, reverse=True):
        print(f"file {lines:5d} lines  {name}")
    for length, where, label in sorted(big_functions, reverse=True):
        print(f"function {length:5d} lines  {where}  {label}")
    if not big_files and not big_functions:
        print(f"no file over {args.file_lines} lines, no function over {args.function_lines} lines")
    return 1 if big_files or big_functions else 0


if __name__ == "__main__":
    sys.exit(main())
