#!/usr/bin/env python3
"""Fails when a file includes a header it must not reach.

Layers, lowest first: common/ (shared with the desktop shell), then backend/core, infra,
domain, engine, api, host. A layer file may include its own layer and the ones below it; a
desktop/ file may include common/ and desktop/ only. Every include form is resolved to the file
it names, as the compiler would find it: "..." beside the including file first, then (like
<...>) under backend/ and the repository root. An include that resolves nowhere is a system
header when written <...>, and a failure when written "...".
Inside a layer, each folder of backend/<layer>/ is a module (files right under backend/<layer>/
are one more); modules of a layer may include each other one way only, so a cycle between them
fails too.
Usage: check_layers.py REPO_ROOT | check_layers.py --self-test
"""
import os
import re
import sys
import tempfile

LAYERS = ["common", "core", "infra", "domain", "engine", "api", "host"]
RANK = {name: i for i, name in enumerate(LAYERS)}
SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".ipp", ".inl", ".tpp", ".hxx", ".cxx", ".cc", ".hh")
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def checked_dirs(root):
    """(part, folder) of every folder whose files are checked."""
    yield "common", os.path.join(root, "common")
    for name in LAYERS[1:]:
        yield name, os.path.join(root, "backend", name)
    yield "desktop", os.path.join(root, "desktop")


def search_roots(root, part):
    """The folders an include is looked up in, after the including file's own folder."""
    own = [os.path.join(root, "desktop", "src"), os.path.join(root, "desktop", "tests")] if part == "desktop" else []
    return own + [os.path.join(root, "backend"), root]


def place_of(root, path):
    """(part, module) of a file of the repository; part None outside the checked folders."""
    rel = os.path.relpath(path, root).replace(os.sep, "/").split("/")
    if rel[0] in ("common", "desktop"):
        return rel[0], rel[0]
    if rel[0] == "backend" and len(rel) > 2 and rel[1] in RANK:
        module = rel[1] + "/" + rel[2] if len(rel) > 3 else rel[1]
        return rel[1], module
    return None, "/".join(rel[:-1]) or "."


def may_include(part, target_part):
    if part == "desktop":
        return target_part in ("common", "desktop")
    return target_part in RANK and RANK[target_part] <= RANK[part]


def resolve(root, path, kind, target):
    """The file an include names (or None) and whether it was found from the repository root."""
    here = [os.path.dirname(path)] if kind == '"' else []
    for base in here + search_roots(root, place_of(root, path)[0]):
        candidate = os.path.realpath(os.path.join(base, target))
        if os.path.isfile(candidate):
            return candidate, base == root
    return None, False


def source_files(root):
    for part, top in checked_dirs(root):
        for dirpath, dirnames, files in os.walk(top):
            dirnames.sort()
            for f in sorted(files):
                if f.endswith(SOURCE_SUFFIXES):
                    yield part, os.path.join(dirpath, f)


def cycles(edges):
    """Each group of modules that reach one another, as one cycle through all of it (shortest
    first steps, from the first name), with the include behind each step."""
    graph = {}
    for (a, b) in edges:
        graph.setdefault(a, set()).add(b)
        graph.setdefault(b, set())

    def reach(start):
        seen, todo = set(), [start]
        while todo:
            for nxt in graph[todo.pop()]:
                if nxt not in seen:
                    seen.add(nxt)
                    todo.append(nxt)
        return seen

    reached = {node: reach(node) for node in graph}
    groups = []
    for node in sorted(graph):
        if node in reached[node] and not any(node in g for g in groups):
            groups.append({m for m in reached[node] if node in reached[m]})
    found = []
    for group in groups:
        # Walk the group: from the first module, always on to the nearest one not yet visited
        # (inside the group), and back to the start at the end.
        start = min(group)
        path, left = [start], group - {start}
        while True:
            here = path[-1]
            goal = left or {start}
            step = shortest(graph, here, goal, group)
            path += step
            left -= set(step)
            if path[-1] == start:
                break
        found.append((path, [edges[(a, b)] for a, b in zip(path, path[1:])]))
    return found


def shortest(graph, start, goals, within):
    """The steps of a shortest walk from `start` to one of `goals`, inside `within`."""
    came, todo = {start: None}, [start]
    while todo:
        nxt_todo = []
        for node in todo:
            for nxt in sorted(graph[node] & within):
                if nxt in goals:
                    steps = [nxt]
                    while node != start:
                        steps.append(node)
                        node = came[node]
                    return steps[::-1]
                if nxt not in came:
                    came[nxt] = node
                    nxt_todo.append(nxt)
        todo = nxt_todo
    raise AssertionError("a module of a cycle reaches no other")


def problems(root):
    root = os.path.realpath(root)
    found = []
    edges = {}  # (module, module of the same layer) -> the first include behind it
    for part, path in source_files(root):
        rel = os.path.relpath(path, root)
        with open(path, encoding="utf-8", errors="replace") as fh:
            text = fh.read()
        for kind, target in INCLUDE.findall(text):
            shown = f'"{target}"' if kind == '"' else f"<{target}>"
            file, from_root = resolve(root, path, kind, target)
            if file is None:
                if kind == '"':
                    found.append(f"{rel}: include {shown} names no file")
                continue
            if os.path.commonpath([file, root]) != root:
                continue  # a system or library header
            target_part, target_module = place_of(root, file)
            if target_part is None:
                found.append(f"{rel}: includes {shown} from {target_module}/, outside the layers")
            elif not may_include(part, target_part):
                found.append(f"{rel} ({part}) includes {shown} of {target_part}, which it must not reach")
            elif from_root and target_part != "common":
                found.append(f"{rel}: includes {shown} by its path from the repository root")
            module = place_of(root, path)[1]
            if target_part == part and target_module != module:
                edges.setdefault((module, target_module), f"{rel} includes {shown}")
    for path, steps in cycles(edges):
        found.append(f"folder cycle: {' -> '.join(path)} ({'; '.join(steps)})")
    return found


# Files every self-test case finds in place (they include nothing).
SELF_TEST_TREE = [
    "common/text.hpp", "backend/core/log/log.hpp", "backend/infra/config/settings.hpp",
    "backend/infra/http/b.hpp", "backend/domain/agent/agent.hpp", "backend/domain/tool/support/b.hpp",
    "backend/engine/streaming/job.hpp", "backend/engine/x/b.hpp", "backend/engine/y/b.hpp", "backend/api/router.hpp",
    "backend/host/server.hpp", "backend/tests/fixtures/files.hpp", "desktop/src/backend/supervisor.hpp",
    "desktop/src/lib/core/b.hpp", "desktop/tests/test_support.hpp",
]
# (case, {file: its includes}, a part of the failure it must report, or None for no failure)
SELF_TEST = [
    ("a domain file including engine", {"backend/domain/tool/a.hpp": ['"engine/streaming/job.hpp"']}, "must not reach"),
    ("core including infra", {"backend/core/log/a.cpp": ['"infra/config/settings.hpp"']}, "must not reach"),
    ("common including core", {"common/a.hpp": ['"core/log/log.hpp"']}, "must not reach"),
    ("api including host", {"backend/api/a.cpp": ['"host/server.hpp"']}, "must not reach"),
    ("an include that names no file", {"backend/engine/a.cpp": ['"nowhere.hpp"']}, "names no file"),
    ("a ../ include of a higher layer", {"backend/domain/tool/a.cpp": ['"../../engine/streaming/job.hpp"']}, "must not reach"),
    ("an <engine/...> include from domain", {"backend/domain/tool/a.cpp": ["<engine/streaming/job.hpp>"]}, "must not reach"),
    ("an .ipp file including a higher layer", {"backend/infra/http/a.ipp": ['"api/router.hpp"']}, "must not reach"),
    ("a desktop file including a backend header", {"desktop/src/lib/a.cpp": ['"core/log/log.hpp"']}, "must not reach"),
    ("a desktop file including backend/ by its path", {"desktop/src/lib/a.cpp": ['<backend/core/log/log.hpp>']}, "must not reach"),
    ("a layer reaching into the tests", {"backend/infra/a.cpp": ['"tests/fixtures/files.hpp"']}, "outside the layers"),
    ("a layer including by the path from the repository root",
     {"backend/engine/a.cpp": ['"backend/core/log/log.hpp"']}, "from the repository root"),
    ("two folders of a layer including each other",
     {"backend/domain/tool/a.cpp": ['"domain/agent/agent.hpp"'], "backend/domain/agent/a.cpp": ['"domain/tool/support/b.hpp"']},
     "folder cycle: domain/agent -> domain/tool -> domain/agent"),
    ("a cycle through three folders, in each include form",
     {"backend/engine/x/c.cpp": ['"engine/streaming/job.hpp"'], "backend/engine/streaming/a.cpp": ['"../y/b.hpp"'],
      "backend/engine/y/a.ipp": ["<engine/x/b.hpp>"]},
     "folder cycle: engine/streaming -> engine/y -> engine/x -> engine/streaming"),
    ("the files right under a layer and one of its folders including each other",
     {"backend/engine/a.cpp": ['"engine/x/b.hpp"'], "backend/engine/x/a.cpp": ['"engine/a.cpp"']},
     "folder cycle: engine -> engine/x -> engine"),
    ("a clean tree", {}, None),
    ("folders of a layer including each other one way",
     {"backend/engine/x/c.cpp": ['"engine/streaming/job.hpp"'], "backend/engine/y/a.cpp": ['"engine/x/b.hpp"']}, None),
    ("host including api", {"backend/host/a.cpp": ['"api/router.hpp"']}, None),
    ("a domain folder including another one", {"backend/domain/tool/a.cpp": ['"domain/agent/agent.hpp"']}, None),
    ("infra including common and a system header", {"backend/infra/a.cpp": ['"common/text.hpp"', "<vector>"]}, None),
    ("a neighbour in the same folder", {"backend/engine/x/a.cpp": ['"b.hpp"']}, None),
    ("a ../ include within the layer", {"backend/domain/tool/builtin/a.cpp": ['"../support/b.hpp"']}, None),
    ("an .ipp file including its own layer", {"backend/infra/http/a.ipp": ["<infra/http/b.hpp>"]}, None),
    ("desktop files including their own folders and common",
     {"desktop/src/lib/a.cpp": ['"backend/supervisor.hpp"', '"lib/core/b.hpp"', '"common/text.hpp"'],
      "desktop/tests/t.cpp": ['"test_support.hpp"', '"backend/supervisor.hpp"']}, None),
]


def self_test():
    failed = 0
    for name, files, failure in SELF_TEST:
        with tempfile.TemporaryDirectory() as root:
            contents = {path: "#pragma once\n" for path in SELF_TEST_TREE}
            contents.update({path: "".join(f"#include {t}\n" for t in inc) for path, inc in files.items()})
            for path, text in contents.items():
                os.makedirs(os.path.dirname(os.path.join(root, path)), exist_ok=True)
                with open(os.path.join(root, path), "w") as fh:
                    fh.write(text)
            found = problems(root)
            if (failure is None and found) or (failure is not None and not any(failure in f for f in found)):
                failed += 1
                print(f"self-test: {name}: expected {failure or 'no failure'!r}, got {found}")
    return 1 if failed else 0


def main():
    if sys.argv[1:] == ["--self-test"]:
        return self_test()
    if len(sys.argv) != 2:
        print(__doc__.strip().splitlines()[-1])
        return 2
    found = problems(sys.argv[1])
    for p in found:
        print(p)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main())
