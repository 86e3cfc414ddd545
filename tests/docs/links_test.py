# SPDX-License-Identifier: Apache-2.0
"""Every relative link of the README and of the pages of docs/ leads to a
file of the tree and, with a #fragment, to a heading of that page (as
GitHub makes a heading's anchor). Code blocks are not searched.

Usage: links_test.py SOURCE_DIR
"""
import pathlib
import re
import sys

root = pathlib.Path(sys.argv[1])
pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]


def prose(page):
    return re.sub(r"^```.*?^```", "", page.read_text(),
                  flags=re.MULTILINE | re.DOTALL)


def anchors(page):
    found = set()
    for line in prose(page).splitlines():
        heading = re.match(r"#+ (.*)", line)
        if heading:
            text = heading.group(1).strip().lower()
            found.add(re.sub(r"[^\w\- ]", "", text).replace(" ", "-"))
    return found


faults = []
for page in pages:
    for target in re.findall(r"\]\(([^)\s]+)\)", prose(page)):
        if re.match(r"[a-z]+:", target):
            continue
        path, _, fragment = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        where = f"{page.relative_to(root)}: {target}"
        if not linked.exists():
            faults.append(f"{where} leads to no file")
        elif fragment and linked.suffix == ".md" and \
                fragment not in anchors(linked):
            faults.append(f"{where} names no heading of {linked.name}")
for fault in faults:
    print(fault, file=sys.stderr)
sys.exit(1 if faults else 0)
