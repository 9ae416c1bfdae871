#!/usr/bin/env python3
"""Checks an OpenAPI 3.0 document: its shape against openapi-3.0.schema.yaml, then the rules
that a schema cannot express: references resolve, path templates and path parameters agree,
operation ids are present and unique, each operation has a success and a client-error answer,
its tags are declared, no two paths are the same route, and every example fits its schema.

Usage: openapi_lint.py [openapi.yaml]   (exit status 1 and one line per problem on failure)
Needs only Debian's python3-yaml and python3-jsonschema.
"""
import datetime
import re
import sys
from pathlib import Path

import jsonschema
import yaml

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")
PATH_PARAM = re.compile(r"\{([^{}]*)\}")


def load_yaml(path):
    with open(path, encoding="utf-8") as f:
        return yaml.safe_load(f)


def non_json(node, where="#"):
    """Keys that are not strings and values YAML made into dates: JSON has neither."""
    if isinstance(node, dict):
        for key, value in node.items():
            if not isinstance(key, str):
                yield f"{where}: key {key!r} is not a string (quote it)"
            yield from non_json(value, f"{where}/{esc(key)}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from non_json(value, f"{where}/{i}")
    elif isinstance(node, (datetime.date, datetime.datetime)):
        yield f"{where}: {node} reads as a date, not a string (quote it)"


def esc(key):
    return str(key).replace("~", "~0").replace("/", "~1")


def pointer(path):
    return "#/" + "/".join(esc(p) for p in path)


def shape_problems(doc):
    schema = load_yaml(HERE / "openapi-3.0.schema.yaml")
    validator = jsonschema.Draft7Validator(schema, format_checker=jsonschema.FormatChecker())
    # The deepest error of each branch says most; sort for a stable report.
    errors = sorted(validator.iter_errors(doc), key=lambda e: list(map(str, e.absolute_path)))
    return [f"{pointer(e.absolute_path)}: {e.message}" for e in errors]


def resolve(doc, ref):
    if not ref.startswith("#/"):
        raise LookupError(f"{ref}: only references inside the document are used")
    node = doc
    for part in ref[2:].split("/"):
        part = part.replace("~1", "/").replace("~0", "~")
        if not isinstance(node, dict) or part not in node:
            raise LookupError(f"{ref} does not resolve")
        node = node[part]
    return node


def deref(doc, node):
    seen = set()
    while isinstance(node, dict) and "$ref" in node:
        if node["$ref"] in seen:
            raise LookupError(f"{node['$ref']} refers to itself")
        seen.add(node["$ref"])
        node = resolve(doc, node["$ref"])
    return node


def reference_problems(doc, node, where="#"):
    if isinstance(node, dict):
        if isinstance(node.get("$ref"), str):
            try:
                resolve(doc, node["$ref"])
            except LookupError as e:
                yield f"{where}: {e}"
        for key, value in node.items():
            # Examples are data: a "$ref" key there is not a reference.
            if key not in ("example", "value", "default", "enum"):
                yield from reference_problems(doc, value, f"{where}/{esc(key)}")
    elif isinstance(node, list):
        for i, value in enumerate(node):
            yield from reference_problems(doc, value, f"{where}/{i}")


def operations(doc):
    for path, item in doc.get("paths", {}).items():
        if not path.startswith("/"):
            continue
        for method in METHODS:
            if method in item:
                yield path, item, method, item[method]


def parameters_of(doc, item, operation):
    """The operation's parameters by (in, name): its own over those of its path item."""
    merged = {}
    for source in (item.get("parameters", []), operation.get("parameters", [])):
        seen = set()
        for param in source:
            param = deref(doc, param)
            key = (param.get("in"), param.get("name"))
            if key in seen:
                raise LookupError(f"parameter {key[1]} in {key[0]} is declared twice")
            seen.add(key)
            merged[key] = param
    return merged


def operation_problems(doc):
    declared_tags = {tag.get("name") for tag in doc.get("tags", [])}
    ids = {}
    for path, item, method, op in operations(doc):
        where = f"{method.upper()} {path}"
        op_id = op.get("operationId")
        if not op_id:
            yield f"{where}: no operationId"
        elif op_id in ids:
            yield f"{where}: operationId {op_id} is also used by {ids[op_id]}"
        else:
            ids[op_id] = where
        codes = [str(code) for code in op.get("responses", {})]
        # An operation that only sends the client elsewhere says so in x-no-2xx-response.
        if not any(code.startswith("2") for code in codes) and not op.get("x-no-2xx-response"):
            yield f"{where}: no 2xx response"
        # An operation with nothing a client can get wrong says why in x-no-4xx-response.
        if not any(code.startswith("4") for code in codes) and not op.get("x-no-4xx-response"):
            yield f"{where}: no 4xx response"
        for tag in op.get("tags", []):
            if tag not in declared_tags:
                yield f"{where}: tag {tag} is not declared under tags"
        try:
            params = parameters_of(doc, item, op)
        except LookupError as e:
            yield f"{where}: {e}"
            continue
        in_template = PATH_PARAM.findall(path)
        in_path = {name for (kind, name) in params if kind == "path"}
        for name in in_template:
            if name not in in_path:
                yield f"{where}: path parameter {{{name}}} is not declared"
        for name in sorted(in_path - set(in_template)):
            yield f"{where}: parameter {name} in path does not appear in the path"


def path_problems(doc):
    routes = {}
    for path, item in doc.get("paths", {}).items():
        if not path.startswith("/"):
            continue
        # A directory's own route (a page) says why in x-trailing-slash.
        if len(path) > 1 and path.endswith("/") and not (isinstance(item, dict) and item.get("x-trailing-slash")):
            yield f"{path}: ends with a slash"
        if "?" in path or "#" in path:
            yield f"{path}: holds a query or fragment"
        if len(PATH_PARAM.findall(path)) != len(set(PATH_PARAM.findall(path))):
            yield f"{path}: names a path parameter twice"
        shape = PATH_PARAM.sub("{}", path)
        if shape in routes:
            yield f"{path}: the same route as {routes[shape]}"
        routes[shape] = path


# ---- examples against their schemas ------------------------------------------------------

def json_schema(node):
    """An OpenAPI 3.0 schema as JSON Schema (draft 7): nullable becomes a null alternative,
    boolean exclusive bounds become numeric ones, component references point at definitions."""
    if not isinstance(node, dict):
        return node
    if "$ref" in node:
        return {"$ref": "#/definitions/" + node["$ref"].rsplit("/", 1)[-1]}
    out = {}
    for key, value in node.items():
        if key in ("properties",):
            out[key] = {name: json_schema(s) for name, s in value.items()}
        elif key in ("items", "not", "additionalProperties"):
            out[key] = json_schema(value)
        elif key in ("allOf", "anyOf", "oneOf"):
            out[key] = [json_schema(s) for s in value]
        elif key in ("type", "enum", "required", "format", "pattern", "multipleOf", "maximum", "minimum",
                     "maxLength", "minLength", "maxItems", "minItems", "uniqueItems", "maxProperties",
                     "minProperties"):
            out[key] = value
    for bound in ("Maximum", "Minimum"):
        if node.get("exclusive" + bound) is True and bound.lower() in out:
            out["exclusive" + bound] = out.pop(bound.lower())
    if node.get("nullable") is True:
        return {"anyOf": [{"type": "null"}, out]}
    return out


def example_problems(doc):
    definitions = {name: json_schema(s) for name, s in doc.get("components", {}).get("schemas", {}).items()}

    def check(schema, value, where):
        full = dict(json_schema(schema), definitions=definitions)
        for error in jsonschema.Draft7Validator(full).iter_errors(value):
            yield f"{where}: the example does not fit its schema: {error.message}"

    def walk(node, where):
        if isinstance(node, dict):
            schema = node.get("schema")
            if isinstance(schema, dict):
                if "example" in node:
                    yield from check(schema, node["example"], f"{where}/example")
                for name, example in (node.get("examples") or {}).items():
                    try:
                        example = deref(doc, example)
                    except LookupError:
                        continue  # reported with the references
                    if isinstance(example, dict) and "value" in example:
                        yield from check(schema, example["value"], f"{where}/examples/{esc(name)}")
            if where.startswith("#/components/schemas") or "/schema" in where:
                if "example" in node and "$ref" not in node:
                    yield from check(node, node["example"], f"{where}/example")
            for key, value in node.items():
                if key not in ("example", "examples", "default", "enum"):
                    yield from walk(value, f"{where}/{esc(key)}")
        elif isinstance(node, list):
            for i, value in enumerate(node):
                yield from walk(value, f"{where}/{i}")

    yield from walk(doc, "#")


def lint(doc):
    problems = list(non_json(doc))
    if problems:
        return problems
    problems = shape_problems(doc)
    if problems:
        return problems  # the rules below assume the shape
    problems = list(reference_problems(doc, doc))
    if problems:
        return problems
    return list(path_problems(doc)) + list(operation_problems(doc)) + list(example_problems(doc))


def main(argv):
    path = Path(argv[1]) if len(argv) > 1 else ROOT / "docs" / "openapi.yaml"
    try:
        doc = load_yaml(path)
    except (OSError, yaml.YAMLError) as e:
        print(f"openapi_lint: {path}: {e}", file=sys.stderr)
        return 1
    problems = lint(doc)
    for problem in problems:
        print(f"openapi_lint: {path}: {problem}", file=sys.stderr)
    if problems:
        return 1
    print(f"openapi_lint: {path}: {sum(1 for _ in operations(doc))} operations, no problems")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
