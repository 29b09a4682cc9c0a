#!/usr/bin/env python3
"""Runs clang-tidy with the repository's .clang-tidy over the product's own
sources (internal/, app/, cmd/) as the build tree compiled them.

Usage: clang_tidy.py SOURCE_DIR BUILD_DIR

Fails when clang-tidy is missing, when it reports anything, and when it
checked fewer files than the tree has product sources for this platform (a
compile_commands.json that names other paths would otherwise check nothing
and pass). A file found clean is remembered under a key of everything that
decides its outcome: clang-tidy's version, .clang-tidy, the file's compile
command and the contents of the file and of every header the build recorded
for it (ninja's dependency log). A later run checks again only the files
whose key changed.
"""
import concurrent.futures
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys

PRODUCT_DIRS = ("internal", "app", "cmd")
# Sources of the other platform, compiled only there.
OTHER_PLATFORM = re.compile(r"_darwin\.cpp$" if sys.platform != "darwin" else r"_linux\.cpp$")


def fail(message):
    print(f"clang-tidy: {message}", file=sys.stderr)
    sys.exit(1)


def product_sources_in_tree(root):
    found = set()
    for top in PRODUCT_DIRS:
        for dirpath, _, names in os.walk(os.path.join(root, top)):
            for name in names:
                if name.endswith(".cpp") and not OTHER_PLATFORM.search(name):
                    found.add(os.path.realpath(os.path.join(dirpath, name)))
    return found


def compiled_product_sources(root, build):
    """Maps each product source the build compiles to (command, object)."""
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    sources = {}
    for e in entries:
        path = os.path.realpath(os.path.join(e["directory"], e["file"]))
        rel = os.path.relpath(path, root)
        if rel.startswith("..") or rel.split(os.sep)[0] not in PRODUCT_DIRS:
            continue
        args = shlex.split(e["command"]) if "command" in e else e["arguments"]
        obj = args[args.index("-o") + 1] if "-o" in args else ""
        sources.setdefault(path, (" ".join(args), obj))
    return sources


def recorded_headers(build):
    """Object (relative to the build tree) -> the files ninja recorded for it."""
    try:
        out = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True,
                             text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return {}
    deps, current = {}, None
    for line in out.splitlines():
        if line and not line[0].isspace():
            obj, _, state = line.partition(":")
            current = obj if "(VALID)" in state else None
            if current:
                deps[current] = []
        elif current and line.strip():
            deps[current].append(os.path.normpath(os.path.join(build, line.strip())))
    return deps


class Keys:
    def __init__(self, salt):
        self.salt = salt
        self.hashes = {}

    def file_hash(self, path):
        if path not in self.hashes:
            try:
                with open(path, "rb") as f:
                    self.hashes[path] = hashlib.sha256(f.read()).hexdigest()
            except OSError:
                self.hashes[path] = "missing"
        return self.hashes[path]

    def key(self, source, command, headers):
        h = hashlib.sha256(self.salt.encode())
        h.update(command.encode())
        for path in [source] + sorted(set(headers)):
            h.update(f"{path}\0{self.file_hash(path)}\0".encode())
        return h.hexdigest()


def run_tidy(tidy, build, source):
    p = subprocess.run([tidy, "-p", build, "--quiet", source], capture_output=True, text=True)
    report = re.sub(r"\x1b\[[0-9;]*m", "", p.stdout + p.stderr)
    findings = [m.start() for m in re.finditer(r"(warning|error): ", report)]
    return source, p.returncode, report, len(findings)


def main():
    if len(sys.argv) != 3:
        print("usage: clang_tidy.py SOURCE_DIR BUILD_DIR", file=sys.stderr)
        sys.exit(2)
    root, build = (os.path.realpath(a) for a in sys.argv[1:])
    tidy = shutil.which("clang-tidy")
    if not tidy:
        fail("clang-tidy is not installed (scripts/setup.sh installs it)")
    if not os.path.isfile(os.path.join(build, "compile_commands.json")):
        fail(f"no compile_commands.json in {build}")

    sources = compiled_product_sources(root, build)
    expected = product_sources_in_tree(root)
    if not expected:
        fail(f"no product sources under {root}")
    missing = sorted(expected - set(sources))
    if missing:
        shown = ", ".join(os.path.relpath(m, root) for m in missing[:5])
        fail(f"the build compiles {len(expected) - len(missing)} of {len(expected)} product sources; "
             f"not in compile_commands.json: {shown}")

    version = subprocess.run([tidy, "--version"], capture_output=True, text=True).stdout
    with open(os.path.join(root, ".clang-tidy"), encoding="utf-8") as f:
        keys = Keys(version + f.read())
    headers = recorded_headers(build)
    cache = os.path.join(os.environ.get("KORVALE_CACHE", os.path.expanduser("~/.cache/korvale")),
                         "clang-tidy")
    os.makedirs(cache, exist_ok=True)

    todo, remembered = [], 0
    for source, (command, obj) in sorted(sources.items()):
        recorded = headers.get(obj)
        key = keys.key(source, command, recorded) if recorded is not None else None
        if key and os.path.exists(os.path.join(cache, key)):
            remembered += 1
        else:
            todo.append((source, key))

    findings, broken = 0, []
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        for (source, key), (_, code, report, count) in zip(
                todo, pool.map(lambda t: run_tidy(tidy, build, t[0]), todo)):
            if count:
                findings += count
                print(report.strip())
            elif code != 0:
                broken.append(os.path.relpath(source, root))
                print(report.strip())
            elif key:
                open(os.path.join(cache, key), "w").close()
    checked = len(todo) + remembered
    print(f"clang-tidy: {checked} of {len(expected)} product sources checked "
          f"({len(todo)} now, {remembered} unchanged since a clean check)")
    if broken:
        fail(f"clang-tidy could not check {len(broken)} file(s): {', '.join(broken[:5])}")
    if findings:
        fail(f"{findings} finding(s)")
    print("clang-tidy: no findings")


if __name__ == "__main__":
    main()
