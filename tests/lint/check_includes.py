#!/usr/bin/env python3
"""Holds the sources to the library graph that CMake links.

usage: check_includes.py ROOT GRAPH

GRAPH is include-graph.txt of a build tree (cmake/LibraryGraph.cmake): one
line per library or program, "folder: the folders of the targets it links".
A source belongs to the longest listed folder that holds it; an include of a
header in a listed folder is allowed when that is the source's own folder or
one its target reaches through the links. Every other include between listed
folders fails the check, named with the file and line, so that a forbidden
dependency (subscription on store, say) never builds quietly.
"""
import os
import re
import sys

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SOURCE_SUFFIXES = (".cpp", ".h", ".mm")


def read_graph(path):
    links = {}
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            folder, _, deps = line.partition(":")
            # A folder built into several targets links what any of them does.
            links.setdefault(folder.strip(), set()).update(deps.split())
    return links


def reachable(links):
    """Every folder each folder reaches through the links, itself included."""
    closure = {}
    for start in links:
        seen, todo = {start}, [start]
        while todo:
            for dep in links.get(todo.pop(), ()):
                if dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        closure[start] = seen
    return closure


def owner(path, folders):
    """The longest folder of the graph that holds `path`, or None."""
    best = None
    for folder in folders:
        if path.startswith(folder + "/") and (best is None or len(folder) > len(best)):
            best = folder
    return best


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip().splitlines()[2], file=sys.stderr)
        return 2
    root, graph = sys.argv[1], sys.argv[2]
    links = read_graph(graph)
    if not links:
        print(f"{graph}: no library graph", file=sys.stderr)
        return 1
    allowed = reachable(links)
    failures, checked = [], 0
    for folder in sorted(links):
        for dirpath, _, files in os.walk(os.path.join(root, folder)):
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                rel = os.path.relpath(os.path.join(dirpath, name), root)
                own = owner(rel, links)
                if own != folder:
                    continue  # a folder of its own, checked under that name
                checked += 1
                with open(os.path.join(root, rel), encoding="utf-8") as f:
                    for number, line in enumerate(f, 1):
                        m = INCLUDE.match(line)
                        if not m:
                            continue
                        target = owner(m.group(1), links)
                        if target is None or target in allowed[own]:
                            continue
                        failures.append(
                            f"{rel}:{number}: includes {m.group(1)}, but {own} links only "
                            f"{', '.join(sorted(allowed[own] - {own})) or 'nothing of ours'}")
    for failure in failures:
        print(failure)
    if checked == 0:
        print("no sources found under the folders of the graph", file=sys.stderr)
        return 1
    print(f"{checked} sources checked, {len(failures)} forbidden includes")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
