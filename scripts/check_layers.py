#!/usr/bin/env python3
"""Fails when a backend layer includes a header of a layer above it.

Layers, lowest first: common/ (shared with the desktop shell), then backend/core, infra,
domain, engine, api, host. A file may include its own layer and the ones below it.
Usage: check_layers.py REPO_ROOT | check_layers.py --self-test
"""
import os
import re
import sys
import tempfile

LAYERS = ["common", "core", "infra", "domain", "engine", "api", "host"]
RANK = {name: i for i, name in enumerate(LAYERS)}
INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
# Old or foreign roots that a layer must not reach into.
FORBIDDEN_ROOTS = ("app/", "backend/", "desktop/", "tests/", "fixtures/")


def layer_dirs(root):
    yield "common", os.path.join(root, "common")
    for name in LAYERS[1:]:
        yield name, os.path.join(root, "backend", name)


def problems(root):
    found = []
    for layer, top in layer_dirs(root):
        for dirpath, _, files in os.walk(top):
            for f in sorted(files):
                if not f.endswith((".hpp", ".cpp", ".h")):
                    continue
                path = os.path.join(dirpath, f)
                with open(path, encoding="utf-8", errors="replace") as fh:
                    text = fh.read()
                for target in INCLUDE.findall(text):
                    rel = os.path.relpath(path, root)
                    if target.startswith(FORBIDDEN_ROOTS):
                        found.append(f"{rel}: includes \"{target}\" from outside the layers")
                        continue
                    first = target.split("/", 1)[0]
                    if first in RANK:
                        if RANK[first] > RANK[layer]:
                            found.append(f"{rel} ({layer}) includes \"{target}\" of the higher layer {first}")
                    elif not os.path.exists(os.path.join(dirpath, target)):
                        found.append(f"{rel}: include \"{target}\" names no layer")
    return found


def self_test():
    cases = [  # (file, include, fails)
        ("backend/domain/tool/a.hpp", "engine/streaming/generation_job.hpp", True),
        ("backend/core/log/a.cpp", "infra/config/settings.hpp", True),
        ("common/a.hpp", "core/log/log.hpp", True),
        ("backend/api/a.cpp", "host/server.hpp", True),
        ("backend/infra/a.cpp", "app/main/log.hpp", True),
        ("backend/engine/a.cpp", "nowhere.hpp", True),
        ("backend/host/a.cpp", "api/router.hpp", False),
        ("backend/domain/tool/a.cpp", "domain/agent/agent.hpp", False),
        ("backend/infra/a.cpp", "common/text.hpp", False),
        ("backend/engine/a.cpp", "b.hpp", False),  # a neighbour in the same folder
    ]
    failed = 0
    for path, target, fails in cases:
        with tempfile.TemporaryDirectory() as root:
            full = os.path.join(root, path)
            os.makedirs(os.path.dirname(full))
            with open(full, "w") as fh:
                fh.write(f'#include <vector>\n#include "{target}"\n')
            with open(os.path.join(os.path.dirname(full), "b.hpp"), "w") as fh:
                fh.write("#pragma once\n")
            got = bool(problems(root))
            if got != fails:
                failed += 1
                print(f"self-test: {path} including {target}: expected {'a failure' if fails else 'no failure'}")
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
