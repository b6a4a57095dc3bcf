#!/usr/bin/env python3
"""Fails when the developer guide's layout and the source tree disagree.

Every folder of src/, tools/ and bench/ (test data, build output and installed node modules
aside) needs a line in the Layout section of docs/developer.md, and every folder named there
must exist. The layout is the code block under "## Layout": an entry is a line whose first
word ends with "/", nested by two blanks of indentation a level.
Usage: check-docs.py [source root]   (exit 1 and one line a problem)
"""
import os
import re
import sys

ROOT = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), '..'))
GUIDE = os.path.join(ROOT, 'docs', 'developer.md')
CHECKED = ('src', 'tools', 'bench')
SKIPPED = {'testdata', 'node_modules', '__pycache__'}


def layout_folders(text):
    match = re.search(r'^## Layout\n.*?^```\n(.*?)^```', text, re.M | re.S)
    if not match:
        return None
    folders = set()
    stack = []  # (indent, path)
    for line in match.group(1).split('\n'):
        entry = re.match(r'^( *)(\S+/)(?:\s|$)', line)
        if not entry:
            continue
        indent = len(entry.group(1))
        while stack and stack[-1][0] >= indent:
            stack.pop()
        path = (stack[-1][1] + '/' if stack else '') + entry.group(2).rstrip('/')
        folders.add(os.path.normpath(path))
        stack.append((indent, path))
    return folders


def tree_folders():
    folders = set()
    for top in CHECKED:
        for parent, names, _ in os.walk(os.path.join(ROOT, top)):
            names[:] = sorted(n for n in names if n not in SKIPPED and not n.startswith('.'))
            folders.add(os.path.relpath(parent, ROOT))
    return folders


def main():
    try:
        text = open(GUIDE, encoding='utf-8').read()
    except OSError as error:
        print(f'{GUIDE}: {error.strerror}')
        return 1
    documented = layout_folders(text)
    if documented is None:
        print(f'{GUIDE}: no "## Layout" section with a code block')
        return 1
    problems = [f'{folder}/: no line in the Layout of docs/developer.md' for folder in sorted(tree_folders() - documented)]
    problems += [f'{folder}/: named in the Layout of docs/developer.md but not in the tree'
                 for folder in sorted(documented) if not os.path.isdir(os.path.join(ROOT, folder))]
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
