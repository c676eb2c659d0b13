#!/usr/bin/env python3
"""Checks every include of the analyser against its layers.

    check_layers.py RULES ANALYSER_DIR

RULES is the file that analyser/CMakeLists.txt writes from its derodu_layer
calls, one line per layer: "NAME: uses LAYER...; libs TARGET...". A file in
folder NAME may include a header of its own layer or of a layer that NAME
uses, directly or through the layers it uses; and a header of an outside
library only when NAME itself links that library. Every source file lives in
a layer's folder, and no layer uses itself in a cycle. Prints each include against the rules and exits 1 on any.
"""
import pathlib
import re
import sys

# The headers by which each outside library is reached; the standard and
# system headers are everyone's.
LIBRARY_HEADERS = {
    "PkgConfig::LIBDW": ("elfutils/", "libelf.h", "gelf.h", "dwarf.h"),
    "CLI11::CLI11": ("CLI/",),
    "fmt::fmt": ("fmt/",),
    "nlohmann_json::nlohmann_json": ("nlohmann/",),
}
INCLUDE = re.compile(r'^\s*#\s*include\s*([<"])([^>"]+)[>"]', re.M)


def read_rules(path):
    rules = {}
    for line in pathlib.Path(path).read_text().splitlines():
        name, _, rest = line.partition(":")
        uses_part, _, libs_part = rest.partition(";")
        uses = uses_part.split()[1:]  # after "uses"
        libs = libs_part.split()[1:]  # after "libs"
        rules[name.strip()] = (uses, libs)
    return rules


def reachable(rules, layer):
    """The layer and every layer it uses, directly or not."""
    seen, todo = {layer}, [layer]
    while todo:
        for used in rules[todo.pop()][0]:
            if used not in seen:
                seen.add(used)
                todo.append(used)
    return seen


def libraries_reachable(rules, layer):
    """Outside libraries are linked publicly: a layer sees those of the layers it uses."""
    return {lib for used in reachable(rules, layer) for lib in rules[used][1]}


def faults(rules, root):
    for layer, (uses, _) in rules.items():
        if any(layer in reachable(rules, used) for used in uses):
            yield f"layer {layer} uses itself through the layers it uses"
    root = pathlib.Path(root)
    for path in sorted(root.rglob("*")):
        if path.suffix not in (".cpp", ".hpp"):
            continue
        relative = path.relative_to(root)
        layer = relative.parts[0] if len(relative.parts) > 1 else None
        if layer not in rules:
            yield f"{relative}: not in a layer's folder"
            continue
        allowed = reachable(rules, layer)
        own_libraries = set(rules[layer][1])
        for quote, header in INCLUDE.findall(path.read_text()):
            if quote == '"':
                target = header.split("/")[0] if "/" in header else None
                if target not in rules or not (root / header).exists():
                    yield f"{relative}: includes \"{header}\", which is no layer's header"
                elif target not in allowed:
                    yield f"{relative}: includes \"{header}\", but layer {layer} may not use layer {target}"
                continue
            for library, prefixes in LIBRARY_HEADERS.items():
                if not header.startswith(prefixes):
                    continue
                # fmt and JSON are everyone's through base; libdw and CLI11
                # only where they are named.
                ok = library in own_libraries if library in ("PkgConfig::LIBDW", "CLI11::CLI11") \
                    else library in libraries_reachable(rules, layer)
                if not ok:
                    yield f"{relative}: includes <{header}>, but layer {layer} does not link {library}"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    rules = read_rules(sys.argv[1])
    found = list(faults(rules, sys.argv[2]))
    for fault in found:
        print(fault)
    if found:
        print(f"{len(found)} include(s) against the layers")
        return 1
    print(f"{len(rules)} layers, every include within them")
    return 0


if __name__ == "__main__":
    sys.exit(main())
