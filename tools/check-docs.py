#!/usr/bin/env python3
"""Fails when the docs and the program disagree.

Without options: every folder of src/, tools/ and bench/ (test data, build output and
installed node modules aside) needs a line in the Layout section of docs/developer.md, and
every folder named there must exist. The layout is the code block under "## Layout": an entry
is a line whose first word ends with "/", nested by two blanks of indentation a level.

With --worksheet-check TOOL: every worksheet example of README.md and docs/*.md, a code block
whose opening line is ```worksheet NAME, is written as Config/NAME into a project of its own
(the demo's tag list, with the tags of the ```worksheet tagl.txt blocks of the same file) and
read by TOOL (zorvik_worksheet_check) through the task that owns it (a connection sheet is
opened as a remote database call opens it); an example that logs a warning or an error fails.
Every kind of worksheet needs at least one example.
Usage: check-docs.py [source root] [--worksheet-check TOOL]   (exit 1 and one line a problem)
"""
import os
import re
import subprocess
import sys
import tempfile

ARGS = [a for a in sys.argv[1:]]
CHECK_TOOL = None
if '--worksheet-check' in ARGS:
    at = ARGS.index('--worksheet-check')
    CHECK_TOOL = ARGS[at + 1] if at + 1 < len(ARGS) else None
    del ARGS[at:at + 2]
ROOT = os.path.abspath(ARGS[0] if ARGS else os.path.join(os.path.dirname(__file__), '..'))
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


# The worksheet kinds a project may hold, by extension, and the task that reads each.
WORKSHEET_KINDS = {
    '.drv': 'a driver', '.alr': 'the alarm task', '.trd': 'the trend task', '.xdb': 'the XDB task',
    '.mat': 'the math task', '.sch': 'the scheduler', '.rcp': 'the recipe task', '.rep': 'the report task',
    '.ql': 'the script task', '.tcp': 'the TCP client', '.opc': 'the OPC DA client', '.ua': 'the OPC UA client',
    '.qxm': 'a driver (its main sheet)', '.xdc': 'the remote database calls and the XDB task (a connection sheet)',
}


def worksheet_examples():
    """(file, line, name, text) of each ```worksheet NAME block of the README and docs/."""
    files = [os.path.join(ROOT, 'README.md')]
    docs = os.path.join(ROOT, 'docs')
    files += sorted(os.path.join(docs, n) for n in os.listdir(docs) if n.endswith('.md'))
    examples = []
    for path in files:
        lines = open(path, encoding='utf-8').read().split('\n')
        at = 0
        while at < len(lines):
            opening = re.match(r'^(\s*)```worksheet\s+(\S+)\s*$', lines[at])
            if not opening:
                at += 1
                continue
            indent, name, start = len(opening.group(1)), opening.group(2), at + 1
            end = start
            while end < len(lines) and lines[end].strip() != '```':
                end += 1
            body = [line[indent:] if line[:indent].strip() == '' else line for line in lines[start:end]]
            examples.append((os.path.relpath(path, ROOT), at + 1, name, '\r\n'.join(body) + '\r\n'))
            at = end + 1
    return examples


def check_worksheets(tool):
    problems = []
    examples = worksheet_examples()
    tags = os.path.join(ROOT, 'examples', 'demo', 'Database', 'tagl.txt')
    demo_tags = open(tags, encoding='utf-8').read()
    # A tag list example adds its tags to the demo's for the examples of its file.
    more_tags = {}
    for source, _, name, text in examples:
        if name == 'tagl.txt':
            more_tags[source] = more_tags.get(source, '') + text
    for source, line, name, text in examples:
        if name == 'tagl.txt':
            continue
        with tempfile.TemporaryDirectory(prefix='worksheet-example-') as folder:
            os.makedirs(os.path.join(folder, 'Config'))
            os.makedirs(os.path.join(folder, 'Database'))
            with open(os.path.join(folder, 'Database', 'tagl.txt'), 'w', encoding='utf-8', newline='') as tag_list:
                tag_list.write(demo_tags.rstrip('\n') + '\n' + more_tags.get(source, ''))
            with open(os.path.join(folder, 'Example.app'), 'w', encoding='utf-8') as project:
                project.write('[Options]\r\nCorvaneVersion=1\r\n')
            with open(os.path.join(folder, 'Config', os.path.basename(name)), 'w', encoding='utf-8', newline='') as sheet:
                sheet.write(text)
            run = subprocess.run([tool, os.path.join(folder, 'Example.app')], capture_output=True, text=True,
                                 timeout=300)
            if run.returncode != 0:
                said = '; '.join(l for l in (run.stdout + run.stderr).split('\n') if l.strip())
                problems.append(f'{source}:{line}: the worksheet example {name} does not read as written: {said}')
    shown = {os.path.splitext(name)[1].lower().replace('.gql', '.ql') for _, _, name, _ in examples if name != 'tagl.txt'}
    problems += [f'no worksheet example of {task} ({kind}) in README.md or docs/'
                 for kind, task in sorted(WORKSHEET_KINDS.items()) if kind not in shown]
    return problems


def main():
    if CHECK_TOOL is not None or '--worksheet-check' in sys.argv[1:]:
        if not CHECK_TOOL or not os.access(CHECK_TOOL, os.X_OK):
            print(f'--worksheet-check: {CHECK_TOOL!r} is no program')
            return 1
        problems = check_worksheets(CHECK_TOOL)
        for problem in problems:
            print(problem)
        return 1 if problems else 0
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
