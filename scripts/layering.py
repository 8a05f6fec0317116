#!/usr/bin/env python3
"""The half of scripts/check-layering.sh that reads the sources and build.ninja.

    scripts/layering.py <build-dir> <list-file>

Checks that every library the build dir's build.ninja builds outside tests/,
bench/ and fuzz/ is in cmake/layers.txt, built in the folder the list gives;
that cmake/include-edges.txt goes downward against cmake/layers.txt and keeps
generic code out of Windows code; that every include of a host header in the
product sources follows it; that generic code includes no Windows or vendor
header; and that no file of ours includes by a relative ("../") path.
Writes to <list-file>, lowest first, one "<library> <its objects>" line per
library for the symbol check, its built objects only. Prints one "check-layering: ..." line per fault
and exits 1 after any.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LAYERS = os.path.join(ROOT, "cmake", "layers.txt")
EDGES = os.path.join(ROOT, "cmake", "include-edges.txt")

# The product sources; tests/, bench/, fuzz/ and winsim/ may include any
# host header, but they too include by paths from the repository root.
PRODUCT_ROOTS = ("src", "display_library", "hid_bridge", "restoreagent", "kits")
OUR_ROOTS = PRODUCT_ROOTS + ("tests", "bench", "fuzz", "winsim")
SOURCE_SUFFIXES = (".h", ".hpp", ".c", ".cc", ".cpp", ".inc", ".ipp")
INCLUDE = re.compile(r'\s*#\s*include\s*([<"])([^">]+)[">]')
HOST_FOLDERS = ("src", "display_library", "winsim", "hid_bridge", "restoreagent", "kits")

# The code written as Windows code (it includes <windows.h>, <d3d11.h>,
# <nvEncodeAPI.h> and so on), and the one folder outside it that may reach
# into it: the composition root, which wires it to the rest. Generic code
# (src/ and display_library/ outside these) reaches Windows through
# src/platform's headers only.
WINDOWS_CODE = ("src/platform/windows", "src/video/direct_nvenc", "display_library/windows", "hid_bridge", "restoreagent")
COMPOSITION_ROOT = "src/startup"
GENERIC_ROOTS = ("src", "display_library")

# The Windows and vendor headers: those the substitute and our vendor
# declarations stand in for, less the C library headers the substitute only
# extends (they #include_next the system's own), plus FFmpeg's Direct3D 11
# interface, which includes <d3d11.h>.
WINDOWS_HEADER_FOLDERS = ("winsim/include", "kits/include")
SUBSTITUTE_CONTROL = "winsim/include/winsim"
VENDOR_HEADERS_ELSEWHERE = ("libavutil/hwcontext_d3d11va.h",)

NOT_PRODUCT = ("tests", "bench", "fuzz")


def fault(text):
    print(f"check-layering: {text}")


def strip_comment(line):
    return line.split("#", 1)[0].strip()


def read_layers():
    """[(library, folder)] lowest first."""
    layers = []
    with open(LAYERS) as lines:
        for line in lines:
            fields = strip_comment(line).split()
            if len(fields) == 2:
                layers.append((fields[0], fields[1]))
    return layers


def read_edges():
    """({folder: set of folders it may include}, set of interface folders)."""
    table, interfaces = {}, set()
    with open(EDGES) as lines:
        for number, line in enumerate(lines, 1):
            text = strip_comment(line)
            if not text:
                continue
            folder, colon, targets = text.partition(":")
            if not colon:
                fault(f"cmake/include-edges.txt:{number}: no ':' in \"{text}\"")
                continue
            folder = folder.strip()
            if folder == "interface":
                interfaces.update(targets.split())
            elif folder in table:
                fault(f"cmake/include-edges.txt:{number}: a second row for {folder}")
            else:
                table[folder] = set(targets.split())
    return table, interfaces


def under(path, folder):
    return path == folder or path.startswith(folder + "/")


def is_windows_code(folder):
    return any(under(folder, windows) for windows in WINDOWS_CODE)


def is_generic(folder):
    """A host folder that must reach Windows code through src/platform's headers only."""
    return any(under(folder, root) for root in GENERIC_ROOTS) and not is_windows_code(folder) and not under(folder, COMPOSITION_ROOT)


def seam_text(target):
    """The rule a generic folder breaks by reaching `target`, which is Windows code."""
    windows = next(windows for windows in WINDOWS_CODE if under(target, windows))
    return f"only {COMPOSITION_ROOT} and Windows code may include {windows}/"


def owner(path, folders):
    """The deepest listed folder holding `path`, or None."""
    holding = [folder for folder in folders if under(path, folder)]
    return max(holding, key=len) if holding else None


def folder_positions(layers, built):
    """{folder: [(index in cmake/layers.txt, library)]}: the libraries that
    the folder builds and those that compile a file of it (a library may
    compile files of a folder below its own)."""
    index_of = {library: index for index, (library, _) in enumerate(layers)}
    folders = {folder for _, folder in layers}
    positions = {}
    for index, (library, folder) in enumerate(layers):
        positions.setdefault(folder, set()).add((index, library))
    for library, (_, _, sources) in built.items():
        for source in sources:
            folder = owner(source, folders)
            if library in index_of and folder:
                positions[folder].add((index_of[library], library))
    return {folder: sorted(places) for folder, places in positions.items()}


def table_faults(positions, table, interfaces):
    """False when the table names an unknown folder, goes upward or breaks the Windows seam."""
    clean = True
    for folder in positions:
        if folder not in table:
            fault(f"{folder} of cmake/layers.txt has no row in cmake/include-edges.txt")
            clean = False
    for folder in sorted(interfaces - set(positions)):
        fault(f"interface {folder} of cmake/include-edges.txt is no folder of cmake/layers.txt")
        clean = False
    for folder, targets in sorted(table.items()):
        if folder not in positions:
            fault(f"row {folder} of cmake/include-edges.txt is no folder of cmake/layers.txt")
            clean = False
            continue
        for target in sorted(targets):
            if target not in positions:
                fault(f"{folder}: {target} in cmake/include-edges.txt is no folder of cmake/layers.txt")
                clean = False
            elif is_generic(folder) and is_windows_code(target):
                fault(f"{folder}: {target} in cmake/include-edges.txt: {seam_text(target)}")
                clean = False
            elif target not in interfaces and min(positions[target]) > max(positions[folder]):
                highest, lowest = max(positions[folder])[1], min(positions[target])[1]
                fault(f"{folder}: {target} in cmake/include-edges.txt goes upward: {lowest} comes after {highest} in cmake/layers.txt")
                clean = False
    return clean


def sources_under(roots):
    for top in roots:
        for directory, subdirectories, files in os.walk(os.path.join(ROOT, top)):
            subdirectories.sort()
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    path = os.path.join(directory, name)
                    yield os.path.relpath(path, ROOT)


def includes_of(path):
    """(line number, the include as written, the included path) of each include in `path`."""
    with open(os.path.join(ROOT, path), errors="replace") as lines:
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if match:
                opening, included = match.groups()
                closing = ">" if opening == "<" else '"'
                yield number, f"{opening}{included}{closing}", included


def windows_header_names():
    """The lower-case names, as included, of the Windows and vendor headers."""
    names = {name.lower() for name in VENDOR_HEADERS_ELSEWHERE}
    for folder in WINDOWS_HEADER_FOLDERS:
        for path in sources_under((folder,)):
            if under(path, SUBSTITUTE_CONTROL):
                continue
            with open(os.path.join(ROOT, path), errors="replace") as text:
                if "#include_next" in text.read():
                    continue
            names.add(os.path.relpath(path, folder).lower())
    return names


def relative_include_faults():
    """False when a file of ours includes by a path with a ".." step."""
    clean = True
    for path in sources_under(OUR_ROOTS):
        for number, written, included in includes_of(path):
            if ".." in included.split("/"):
                fault(f"{path}:{number}: #include {written} goes by a relative path; include from the repository root")
                clean = False
    return clean


def include_fault(path, written, included, folders, table, windows_headers):
    """What is wrong with `path` including `included` (`written` as it stands); None when nothing."""
    source = owner(path, folders)
    if source is not None and is_generic(source) and included.lower() in windows_headers:
        return f"{source} includes {written}, a Windows or vendor header; generic code reaches Windows through src/platform's headers"
    if included.split("/")[0] not in HOST_FOLDERS:
        return None
    target = owner(included, folders)
    if source is None:
        return f"{path} lies in no folder of cmake/layers.txt"
    if target is None:
        return f"{source} -> \"{included}\", which lies in no folder of cmake/layers.txt"
    if source == target:
        return None
    if is_generic(source) and is_windows_code(target):
        return f"{source} -> {target} (\"{included}\"): {seam_text(target)}"
    if target not in table.get(source, ()):
        return f"{source} -> {target} (\"{included}\") is not in cmake/include-edges.txt"
    return None


def include_faults(folders, table):
    """False when a product file includes a host header its folder's row does
    not allow, or generic code includes Windows code or a Windows or vendor
    header."""
    clean = True
    windows_headers = windows_header_names()
    for path in sources_under(PRODUCT_ROOTS):
        for number, written, included in includes_of(path):
            text = include_fault(path, written, included, folders, table, windows_headers)
            if text:
                fault(f"{path}:{number}: {text}")
                clean = False
    return clean


def check_includes(layers, built):
    table, interfaces = read_edges()
    positions = folder_positions(layers, built)
    table_clean = table_faults(positions, table, interfaces)
    includes_clean = include_faults(set(positions), table)
    relative_clean = relative_include_faults()
    if table_clean and includes_clean and relative_clean:
        print(f"check-layering: the includes of {len(positions)} folders follow cmake/include-edges.txt; generic code includes no Windows or vendor header; no include goes by a relative path")
    return table_clean and includes_clean and relative_clean


LIBRARY_SECTION = re.compile(r"# (?:Link|Object) build statements for (STATIC|SHARED|MODULE|OBJECT)_LIBRARY target (\S+)$")
BUILD_STATEMENT = re.compile(r"build ([^:]+?): (\S+) ?(\S*)")
OBJECT_DIR = re.compile(r"  OBJECT_DIR = (?:(.*)/)?CMakeFiles/(.+)\.dir$")


def read_build_libraries(build):
    """{library: (folder, [objects], [sources])} for every library target of
    build.ninja, the sources relative to the repository."""
    libraries, folders, objects, sources = set(), {}, {}, {}
    output = source = ""
    with open(os.path.join(build, "build.ninja")) as lines:
        for line in lines:
            line = line.rstrip("\n")
            section = LIBRARY_SECTION.match(line)
            statement = BUILD_STATEMENT.match(line)
            object_dir = OBJECT_DIR.match(line)
            if section:
                libraries.add(section.group(2))
            elif statement:
                compiles = "_COMPILER__" in statement.group(2) and statement.group(1).endswith(".o")
                output, source = (statement.group(1), statement.group(3)) if compiles else ("", "")
            elif object_dir:
                folder, target = object_dir.group(1) or ".", object_dir.group(2)
                folders[target] = folder
                if output:
                    objects.setdefault(target, []).append(output)
                    sources.setdefault(target, []).append(os.path.relpath(source, ROOT))
                    output = ""
    return {library: (folders.get(library, "?"), objects.get(library, []), sources.get(library, [])) for library in libraries}


def check_libraries(layers, built, build, list_file):
    """False when a library is missing from cmake/layers.txt, or one listed there is not built."""
    listed = {library for library, _ in layers}
    clean = True
    lines = []
    for library, (folder, _, _) in sorted(built.items()):
        if library not in listed and folder.split("/")[0] not in NOT_PRODUCT and "_deps" not in folder:
            fault(f"library {library} ({folder}) is not in cmake/layers.txt")
            clean = False
    for library, folder in layers:
        if library not in built:
            fault(f"{library} of cmake/layers.txt is no library of {build}")
            clean = False
            continue
        built_folder, objects, _ = built[library]
        if built_folder != folder:
            fault(f"{library} is built in {built_folder}, cmake/layers.txt says {folder}")
            clean = False
        present = [os.path.join(build, path) for path in objects if os.path.isfile(os.path.join(build, path))]
        if len(present) < len(objects):
            fault(f"{library} not built: {len(objects) - len(present)} of its {len(objects)} objects missing")
            clean = False
        lines.append(" ".join([library] + present) + "\n")
    with open(list_file, "w") as output:
        output.writelines(lines)
    return clean


def main(arguments):
    if len(arguments) != 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    build, list_file = arguments
    layers = read_layers()
    built = read_build_libraries(build)
    libraries_clean = check_libraries(layers, built, build, list_file)
    includes_clean = check_includes(layers, built)
    return 0 if libraries_clean and includes_clean else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
