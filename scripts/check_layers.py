#!/usr/bin/env python3
"""Fails on an include that points up the layers: app -> domain modules -> core -> platform.

Each folder of src/ may include its own headers and those of the folders listed for it below; test
sources (files named *_test.*) may also include the shared fakes. Usage: check_layers.py [SOURCE_ROOT]
"""
import pathlib
import re
import sys

# What each folder may include besides itself. platform/ implements interfaces declared above it
# (core's, and the shadow-copy interface of vss/), so it may include those headers and nothing else.
ALLOWED = {
    "core": set(),
    "platform": {"core", "vss"},
    "config": {"core"},
    "ipc": {"core"},
    "storage": {"core"},
    "systemstate": {"core"},
    "vss": {"core"},
    "mssql": {"core", "storage", "backup"},
    "console": {"core", "ipc"},
    "backup": {"core", "storage", "systemstate", "vss"},
    "bmr": {"core", "storage", "systemstate", "backup"},
    "hyperv": {"core", "storage", "backup"},
    "app": {"core", "config", "console", "ipc", "storage", "systemstate", "vss", "mssql", "backup", "bmr",
            "hyperv"},
}
TEST_ONLY = {"fakes", "tests"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([a-z_]+)/')


def is_test_source(path: pathlib.Path) -> bool:
    return "_test" in path.stem


def main() -> int:
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    src = root / "src"
    bad = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        layer = path.relative_to(src).parts[0]
        if layer not in ALLOWED:
            bad.append(f"{path.relative_to(root)}: folder {layer}/ has no place in the layer table")
            continue
        for number, line in enumerate(path.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target == layer or target in ALLOWED[layer]:
                continue
            if target in TEST_ONLY and is_test_source(path):
                continue
            if target not in ALLOWED and target not in TEST_ONLY:
                continue  # not one of ours (a system or third-party header with a folder)
            bad.append(f"{path.relative_to(root)}:{number}: {layer}/ may not include {target}/ ({line.strip()})")
    for b in bad:
        print(b)
    if bad:
        print(f"{len(bad)} include(s) point up the layers or sideways")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
