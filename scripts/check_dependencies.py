#!/usr/bin/env python3
"""Checks that the libraries' include lines follow their link dependencies.

Each file belongs to the library of its folder (the longest folder below that
names one). The libraries' dependencies are read from the target_link_libraries
calls of the CMake lists, so CMake stays the one place that says them. Then:

- a library's own code includes only headers of its own library and of the
  libraries it depends on, directly or not;
- a test, probe or test helper may also include headers of a library beside
  its own, but never of a library that depends on its own.

Prints every offending include line and exits 1 if there is any.
"""
import os
import re
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

# Folder -> library target; a file belongs to the longest folder listed.
FOLDERS = {
    'src/platform': 'platform',
    'src/platform/data': 'platform_data',
    'src/foundation': 'foundation',
    'src/foundation/xml': 'foundation_xml',
    'src/foundation/localisation': 'foundation_localisation',
    'src/sqlite': 'sqlite',
    'src/standins/absdb': 'absdb',
    'src/standins/halvex32': 'halvex32',
    'src/standins/sorvane32': 'sorvane32',
    'src/standins/checklib': 'checklib',
    'src/udb': 'udb',
    'src/udb/abs': 'udb_abs',
    'src/db': 'db',
    'src/db/sqlite': 'db_sqlite',
    'src/db/xml': 'db_xml',
    'src/db/abs': 'db_abs',
    'src/db/udb': 'db_udb',
    'src/reference': 'reference',
    'src/reference/streaming': 'reference_streaming',
    'src/launcher': 'launcher',
}
# Files of a folder that make up a library of their own.
FILES = {
    'src/launcher/ProgramUnits': 'program_units',
}
# The program itself sits above everything.
TOP = {'src/launcher/qxpluginLumbrix.cpp'}
# The stand-ins of outside libraries implement the interfaces that the
# foundation declares for them, so they use its headers (and the platform's)
# without linking it; tests drive them through their control headers.
STANDINS = {'halvex32': {'foundation', 'platform'}, 'sorvane32': {'foundation', 'platform'}, 'checklib': set()}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
LINK = re.compile(r'target_link_libraries\(\s*([\w-]+)([^)]*)\)', re.S)
KEYWORDS = {'PUBLIC', 'PRIVATE', 'INTERFACE'}


def library_of(path):
    stem = re.sub(r'_(test|probe)$', '', os.path.splitext(path)[0])
    if stem in FILES:
        return FILES[stem]
    folder = os.path.dirname(path)
    while folder:
        if folder in FOLDERS:
            return FOLDERS[folder]
        folder = os.path.dirname(folder)
    return None


def is_test_code(path):
    name = os.path.basename(path)
    return (name.endswith(('_test.cpp', '_probe.cpp')) or '/testing/' in path or path in TOP)


def read_dependencies():
    libraries = set(FOLDERS.values()) | set(FILES.values())
    direct = {lib: set(STANDINS.get(lib, ())) for lib in libraries}
    for folder, _, names in os.walk(os.path.join(ROOT, 'src')):
        if 'CMakeLists.txt' not in names:
            continue
        text = open(os.path.join(folder, 'CMakeLists.txt')).read()
        text = re.sub(r'#[^\n]*', '', text)
        for target, args in LINK.findall(text):
            if target in direct:
                direct[target] |= {a for a in args.split() if a in libraries and a not in KEYWORDS}
    defined = set()
    for folder, _, names in os.walk(os.path.join(ROOT, 'src')):
        if 'CMakeLists.txt' in names:
            text = open(os.path.join(folder, 'CMakeLists.txt')).read()
            defined |= set(re.findall(r'add_library\(\s*([\w-]+)', text))
    missing = sorted(lib for lib in libraries if lib not in defined and lib not in STANDINS)
    if missing:
        sys.exit(f'check_dependencies: no CMake list defines {", ".join(missing)}')
    closure = {}

    def reach(lib, seen=()):
        if lib in closure:
            return closure[lib]
        if lib in seen:
            sys.exit(f'check_dependencies: the libraries {" -> ".join(seen + (lib,))} link in a circle')
        result = {lib}
        for dep in direct[lib]:
            result |= reach(dep, seen + (lib,))
        closure[lib] = result
        return result

    for lib in libraries:
        reach(lib)
    return closure


def source_files():
    for top in ('src', 'bench', 'fuzz'):
        for folder, _, names in os.walk(os.path.join(ROOT, top)):
            for name in names:
                if name.endswith(('.h', '.cpp')):
                    yield os.path.relpath(os.path.join(folder, name), ROOT)


def resolve(path, text):
    for candidate in (os.path.join(os.path.dirname(path), text), os.path.join('src', text)):
        candidate = os.path.normpath(candidate)
        if os.path.isfile(os.path.join(ROOT, candidate)):
            return candidate
    return None


def main():
    closure = read_dependencies()
    dependants = {lib: {other for other, deps in closure.items() if lib in deps} for lib in closure}
    faults = []
    for path in sorted(source_files()):
        own = library_of(path)
        if own is None and path.startswith('src/'):
            faults.append(f'{path}: belongs to no library of the table in this script')
        if own is None or path in TOP:
            continue
        text = open(os.path.join(ROOT, path), errors='replace').read()
        for match in INCLUDE.finditer(text):
            target = resolve(path, match.group(1))
            other = library_of(target) if target else None
            if other is None or other == own:
                continue
            if is_test_code(path):
                allowed = other in STANDINS or other not in dependants[own]
            else:
                allowed = other in closure[own]
            if not allowed:
                line = text.count('\n', 0, match.start()) + 1
                faults.append(f'{path}:{line}: {own} includes {match.group(1)} of {other}')
    for fault in faults:
        print(fault)
    if faults:
        print(f'check_dependencies: {len(faults)} include(s) against the libraries\' dependencies', file=sys.stderr)
        return 1
    print('check_dependencies: every include follows the libraries\' dependencies')
    return 0


if __name__ == '__main__':
    sys.exit(main())
