#!/usr/bin/env python3
"""Fails when an include goes up the layers.

Each folder of src/ with a library is a layer; its CMakeLists names the libraries below it
(DEPS). A file may include its own folder's headers and those of the libraries its library
links, directly or through them. Tests and fuzz targets may also include src/testing/ and
what their test binary links besides. A library may link only libraries built before it.
Usage: check-layers.py [source root]   (exit 1 and one line a problem when the layers are broken)
"""
import re
import sys
from pathlib import Path

ROOT = Path(sys.argv[1] if len(sys.argv) > 1 else Path(__file__).resolve().parent.parent)
SRC = ROOT / "src"
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def words(text):
    return [w for w in re.split(r"\s+", text.strip()) if w.startswith("zorvik_")]


class Layers:
    def __init__(self):
        self.folder_of = {}  # library -> folder (relative to src)
        self.deps = {}  # library -> the libraries it links
        self.test_extras = {}  # library -> what its test binary links besides
        self.order = []  # libraries in build order
        self.problems = []

    def read(self, folder):
        cmake = SRC / folder / "CMakeLists.txt"
        text = re.sub(r"#.*", "", cmake.read_text())
        for kind, body in re.findall(r"\b(zorvik_module|add_subdirectory|add_library|target_link_libraries)\(([^)]*)\)",
                                     text):
            parts = body.split()
            if kind == "add_subdirectory":
                self.read((Path(folder) / parts[0]).as_posix())
            elif kind == "zorvik_module":
                name = "zorvik_" + parts[0]
                deps = words(body.split("DEPS", 1)[1]) if "DEPS" in body else []
                self.add(name, folder, deps)
            elif kind == "add_library" and parts[0].startswith("zorvik_") and "INTERFACE" not in parts:
                self.add(parts[0], folder, [])
            elif kind == "target_link_libraries":
                target, libraries = parts[0], words(" ".join(parts[1:]))
                if target.endswith("_tests") and target[: -len("_tests")] in self.deps:
                    self.test_extras.setdefault(target[: -len("_tests")], []).extend(libraries)
                elif target in self.deps:
                    self.deps[target].extend(libraries)
                    self.check_order(target, libraries)

    def add(self, name, folder, deps):
        self.folder_of[name] = folder
        self.deps[name] = list(deps)
        self.check_order(name, deps)
        self.order.append(name)

    def check_order(self, name, deps):
        for dep in deps:
            if dep not in self.order and dep != "zorvik_testing":
                self.problems.append(f"{self.folder_of[name]}/CMakeLists.txt: {name} links {dep}, "
                                     "which is not built before it")

    def below(self, libraries):
        seen, todo = set(), list(libraries)
        while todo:
            library = todo.pop()
            if library in seen:
                continue
            seen.add(library)
            todo.extend(self.deps.get(library, []))
        return seen

    def library_of(self, path):
        """The library of the deepest folder holding `path` (relative to src), or None."""
        best = None
        for name, folder in self.folder_of.items():
            if (path.startswith(folder + "/")) and (best is None or len(folder) > len(self.folder_of[best])):
                best = name
        return best


def includes_of(file):
    text = file.read_text(errors="replace")
    return [(text.count("\n", 0, m.start()) + 1, m.group(1)) for m in INCLUDE.finditer(text)
            if (SRC / m.group(1)).exists()]


def library_code(files):
    """The sources of the libraries and every header they reach; the rest is test code."""
    reached = {f.relative_to(SRC).as_posix() for f in files
               if f.suffix == ".cpp" and not f.stem.endswith(("_test", "_fuzz"))}
    todo = list(reached)
    while todo:
        for _, included in includes_of(SRC / todo.pop()):
            if included not in reached:
                reached.add(included)
                todo.append(included)
    return reached


def main():
    layers = Layers()
    layers.read(".")
    files = [f for f in sorted(SRC.rglob("*")) if f.suffix in (".h", ".cpp") and "testdata" not in f.parts]
    library = library_code(files)
    for file in files:
        relative = file.relative_to(SRC).as_posix()
        if relative.startswith("testing/") or "/" not in relative:
            continue  # the test helpers and the program's entry see everything
        own = layers.library_of(relative)
        if own is None:
            continue
        allowed = layers.below([own])
        is_test = relative not in library
        if is_test:
            allowed |= layers.below(layers.test_extras.get(own, []))
        for line_number, included in includes_of(file):
            if included.startswith("testing/"):
                if not is_test:
                    layers.problems.append(f"src/{relative}:{line_number}: includes the test helper {included}")
                continue
            target = layers.library_of(included)
            if target is not None and target not in allowed:
                layers.problems.append(f"src/{relative}:{line_number}: {own} includes {included} of {target}, "
                                       "which it does not link")
    for problem in layers.problems:
        print(problem)
    return 1 if layers.problems else 0


if __name__ == "__main__":
    sys.exit(main())
