#!/usr/bin/env python3
"""Fails when a source file includes a header against the layer direction.

Layers run one way: platform -> codecs -> token and net -> driver ->
daemon, user interface, then the vault shell library, the vault explorer,
the sign-in module and the programs.
Test peers and test support (testing/) may use the system; the system
never uses testing/, except its own tests.

Each folder is a layer named by its path; the longest matching prefix wins.
A folder missing from the table fails the check, so that a new module
states where it sits.
"""
import pathlib
import re
import sys

SYSTEM = ["platform", "core", "driver", "ui", "vault", "explorer", "client", "shell_ext", "signin", "programs"]

# layer -> the folders its files may include (its own folder always).
ALLOWED = {
    "platform": [],
    "core/token/codec": ["platform"],
    "core/token/crypto": ["platform"],
    "core/token": ["platform", "core/token/codec", "core/token/crypto"],
    "core/net": ["platform", "core/token/codec", "core/token/crypto", "core/token"],
    "core/vault": ["platform", "core/token/codec", "core/token/crypto", "core/token", "core/net"],
    "driver/volume": ["platform"],
    "driver": ["platform", "driver/volume"],
    "ui": ["platform", "core/token", "core/net", "core/vault", "ui"],
    "vault": ["platform", "core", "ui", "vault"],
    # The clipboard and drag formats, below the vault library and the explorer.
    "vault/formats": ["platform", "core"],
    # The namespace's Windows-shaped adapter: only its own tests use it.
    "vault/shell": ["platform", "core", "ui", "vault"],
    "explorer": ["platform", "core", "ui", "vault", "explorer"],
    "client": ["platform", "core", "driver/volume", "driver/interface", "ui", "client"],
    # The file managers' menus: the install folder setting, nothing of the
    # client's windows.
    "shell_ext": ["platform", "client/program/install_path.h", "shell_ext"],
    "signin": ["platform", "core/token/codec", "core/token/crypto", "core/token", "core/net", "signin"],
    "signin/program": ["platform", "core/token/codec", "core/token/crypto", "core/token", "core/net", "ui", "signin"],
    "programs": ["platform", "core", "driver/volume", "ui", "programs"],
    "testing": SYSTEM + ["testing"],
    "cmake": [],
}

# The namespace's Windows-shaped adapter is linked by no program.
ADAPTER_ONLY = "vault/shell"

TEST_FILE = re.compile(r"(_test\.cpp$|test_support\.(h|cpp)$|/test_[^/]*\.(h|cpp)$|/fuzz/|/bench/|_bench\.cpp$|_shots\.cpp$)")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def layer_of(path: str):
    best = None
    for layer in ALLOWED:
        if path == layer or path.startswith(layer + "/"):
            if best is None or len(layer) > len(best):
                best = layer
    return best


def under(path: str, folder: str) -> bool:
    return path == folder or path.startswith(folder + "/")


def main(root: str) -> int:
    top = pathlib.Path(root)
    faults = []
    for file in sorted(top.rglob("*")):
        if file.suffix not in (".h", ".hpp", ".c", ".cc", ".cpp"):
            continue
        rel = file.relative_to(top).as_posix()
        if rel.startswith(("build/", ".git/", "deps/", "cmake/layer_fixture/")) or "/build/" in rel:
            continue
        layer = layer_of(rel)
        if layer is None:
            faults.append(f"{rel}: folder not in the layer table of cmake/check_layers.py")
            continue
        is_test = bool(TEST_FILE.search(rel))
        for name in INCLUDE.findall(file.read_text(errors="replace")):
            if ".." in name.split("/"):
                faults.append(f"{rel}: includes \"{name}\" by a relative path")
                continue
            if "/" not in name:
                continue  # a file beside it in the same folder
            target = layer_of(name)
            if target is None:
                faults.append(f"{rel}: includes \"{name}\" from a folder outside the layer table")
                continue
            allowed = [layer] + ALLOWED[layer]
            if is_test:
                allowed.append("testing")
            if not any(under(name, folder) for folder in allowed):
                faults.append(f"{rel}: layer {layer} may not include \"{name}\"")
            elif under(name, ADAPTER_ONLY) and not is_test and layer != ADAPTER_ONLY:
                faults.append(f"{rel}: only tests use the adapter \"{name}\"")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1] if len(sys.argv) > 1 else "."))
