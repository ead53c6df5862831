#!/usr/bin/env python3
"""Checks the JSON of the documentation pages.

Usage: check_doc_json.py DOCS_FOLDER TESTS_FOLDER

Every ```json block of every page must be one JSON text that python3's json
module reads (no NaN or Infinity). A page whose first block is a schema (it
has "properties") must be named by a test source under TESTS_FOLDER beside
a schema check, so that the documents the programs write are held to it.
Prints one line per problem and exits 1 when there is any.
"""
import json
import os
import re
import sys


def refuse(word):
    raise ValueError("not JSON: " + word)


def sources(folder):
    texts = []
    for root, _, names in os.walk(folder):
        for name in names:
            if name.endswith((".cpp", ".h")):
                with open(os.path.join(root, name), encoding="utf-8") as f:
                    texts.append(f.read())
    return texts


def main():
    docs, tests = sys.argv[1], sys.argv[2]
    problems = []
    checked = [t for t in sources(tests) if "SchemaProblems" in t or "check_json_schema" in t or "ExpectSchema" in t]
    pages = sorted(n for n in os.listdir(docs) if n.endswith(".md"))
    schemas = 0
    for name in pages:
        with open(os.path.join(docs, name), encoding="utf-8") as f:
            blocks = re.findall(r"```json\n(.*?)```", f.read(), re.S)
        for i, block in enumerate(blocks):
            try:
                value = json.loads(block, parse_constant=refuse)
            except ValueError as error:
                problems.append("%s: json block %d: %s" % (name, i + 1, error))
                continue
            if i == 0 and isinstance(value, dict) and "properties" in value:
                schemas += 1
                named = re.compile(r'["/]' + re.escape(name) + '"')
                if not any(named.search(t) for t in checked):
                    problems.append("%s: its schema is checked by no test" % name)
    if schemas == 0:
        problems.append("no schema found in " + docs)
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
