#!/usr/bin/env python3
"""Checks JSON documents against the schema in a Markdown page.

Usage: check_json_schema.py PAGE.md DOCUMENT.json...

The schema is the page's first ```json block. The keywords the page uses
(type, enum, const, required, properties, additionalProperties, items,
oneOf, $ref to #/definitions, pattern, minimum, maximum, minLength) are
checked here; when the jsonschema module is installed it checks as well.
Prints one line per problem and exits 1 when there is any.
"""
import json
import re
import sys

TYPES = {
    "object": lambda v: isinstance(v, dict),
    "array": lambda v: isinstance(v, list),
    "string": lambda v: isinstance(v, str),
    "integer": lambda v: isinstance(v, int) and not isinstance(v, bool),
    "boolean": lambda v: isinstance(v, bool),
    "null": lambda v: v is None,
}


def check(value, schema, root, where, problems):
    if "$ref" in schema:
        schema = root["definitions"][schema["$ref"].split("/")[-1]]
    if "oneOf" in schema:
        matching = [s for s in schema["oneOf"] if not check(value, s, root, where, [])]
        if len(matching) != 1:
            problems.append("%s: matches %d of the oneOf schemas" % (where, len(matching)))
        return problems
    if "type" in schema:
        types = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(TYPES[t](value) for t in types):
            problems.append("%s: %r is not %s" % (where, value, "/".join(types)))
            return problems
    if "enum" in schema and value not in schema["enum"]:
        problems.append("%s: %r is not one of %r" % (where, value, schema["enum"]))
    if "const" in schema and value != schema["const"]:
        problems.append("%s: %r is not %r" % (where, value, schema["const"]))
    if isinstance(value, str):
        if "pattern" in schema and not re.search(schema["pattern"], value):
            problems.append("%s: %r does not match %s" % (where, value, schema["pattern"]))
        if len(value) < schema.get("minLength", 0):
            problems.append("%s: %r is too short" % (where, value))
    if isinstance(value, int) and not isinstance(value, bool):
        if "minimum" in schema and value < schema["minimum"]:
            problems.append("%s: %d is below %d" % (where, value, schema["minimum"]))
        if "maximum" in schema and value > schema["maximum"]:
            problems.append("%s: %d is above %d" % (where, value, schema["maximum"]))
    if isinstance(value, dict):
        for name in schema.get("required", []):
            if name not in value:
                problems.append("%s: lacks %s" % (where, name))
        properties = schema.get("properties", {})
        for name, member in value.items():
            if name in properties:
                check(member, properties[name], root, where + "." + name, problems)
            elif schema.get("additionalProperties", True) is False:
                problems.append("%s: unexpected member %s" % (where, name))
    if isinstance(value, list) and "items" in schema:
        for i, item in enumerate(value):
            check(item, schema["items"], root, "%s[%d]" % (where, i), problems)
    return problems


def main():
    page = open(sys.argv[1], encoding="utf-8").read()
    schema = json.loads(re.search(r"```json\n(.*?)```", page, re.S).group(1))
    problems = []
    for path in sys.argv[2:]:
        document = json.load(open(path, encoding="utf-8"))
        problems += [path + ": " + p for p in check(document, schema, schema, "$", [])]
        try:
            import jsonschema
        except ImportError:
            continue
        for error in jsonschema.Draft7Validator(schema).iter_errors(document):
            problems.append("%s: jsonschema: %s" % (path, error.message))
    for problem in problems:
        print(problem)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
