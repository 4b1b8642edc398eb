#!/usr/bin/env python3
"""Preprocesses one-line probes inside each module's include tree with that
module's real compile command: its own headers must resolve, a header of
every module outside its link closure must not."""
import json
import os
import shlex
import subprocess
import sys
import threading
from concurrent.futures import ThreadPoolExecutor

_probe_ids = iter(range(1 << 30))
_probe_lock = threading.Lock()


def load_modules(path):
    modules = {}
    with open(path) as f:
        for line in f:
            name, deps, files = line.rstrip("\n").split("\t")
            modules[name] = {
                "deps": [d for d in deps.split(",") if d],
                "headers": [x for x in files.split(",") if x.endswith((".hpp", ".h"))],
            }
    return modules


def closure(modules, name):
    seen, todo = set(), [name]
    while todo:
        m = todo.pop()
        if m not in seen:
            seen.add(m)
            todo.extend(modules[m]["deps"])
    return seen


def probe_args(entry, probe):
    args = shlex.split(entry["command"])
    out = []
    skip = 0
    for a in args:
        if skip:
            skip -= 1
            continue
        if a in ("-o", "-MF", "-MT", "-MQ"):
            skip = 1
            continue
        if a in ("-c", "-MD", "-MMD") or a == entry["file"]:
            continue
        out.append(a)
    return out + ["-E", "-o", os.devnull, probe]


def resolves(entry, probe_dir, header):
    with _probe_lock:
        n = next(_probe_ids)
    probe = os.path.join(probe_dir, f"module_boundary_probe_{n}.cpp")
    with open(probe, "w") as f:
        f.write(f'#include "{header}"\n')
    try:
        r = subprocess.run(probe_args(entry, probe), cwd=entry["directory"],
                           capture_output=True, text=True)
    finally:
        os.remove(probe)
    # g++ says "No such file or directory", clang "file not found".
    missing = "No such file" in r.stderr or f"'{header}' file not found" in r.stderr
    if r.returncode != 0 and not missing:
        sys.exit(f"probe of {header} failed for another reason:\n{r.stderr}")
    return r.returncode == 0


def main():
    commands = json.load(open(sys.argv[1]))
    modules = load_modules(sys.argv[2])
    modules_root = os.path.join(os.path.dirname(os.path.abspath(sys.argv[2])), "modules")
    probes = []  # (module, header, must resolve)
    for name, info in sorted(modules.items()):
        root = os.path.join(modules_root, name) + os.sep
        entry = next((e for e in commands if e["file"].startswith(root)), None)
        if entry is None:
            continue  # header-only module: nothing is compiled inside it
        probes.append((name, entry, info["headers"][0], True))
        linked = closure(modules, name)
        for other, other_info in sorted(modules.items()):
            if other not in linked and other_info["headers"]:
                probes.append((name, entry, other_info["headers"][0], False))

    def run(p):
        name, entry, header, must = p
        got = resolves(entry, os.path.dirname(entry["file"]), header)
        if got == must:
            return None
        if must:
            return f"{name}: its own header {header} does not resolve"
        return f"{name} can include {header}, a header of a module it does not link"

    with ThreadPoolExecutor(max_workers=os.cpu_count() or 2) as pool:
        failures = [f for f in pool.map(run, probes) if f]
    checked = sum(1 for p in probes if not p[3])
    if checked == 0:
        failures.append("no module boundary was checked")
    for f in failures:
        print(f)
    print(f"{checked} boundaries checked")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
