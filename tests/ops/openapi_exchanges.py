#!/usr/bin/env python3
"""Holds recorded exchanges against docs/openapi.yaml: for each, the operation its method and
path lead to (or the answers that no single operation gives, `x-every-route-responses`), a
documented status, a documented content type and a body that fits the schema documented for
it. The routes come from the document alone. Each line of the exchange file is a JSON object
with method, target, status, content_type (or null) and body, each byte of the body one code
point. Usage: openapi_exchanges.py openapi.yaml exchanges.jsonl
"""
import copy
import json
import sys
from urllib.parse import unquote, urlsplit

import jsonschema
import yaml


class Document:
    def __init__(self, doc):
        self.doc = doc
        default_prefix = self._prefix(doc.get("servers"))
        # (prefix, segments, path item), the most specific first: fixed segments before
        # parameters, position by position, as the router tries them.
        self.paths = []
        for path, item in doc.get("paths", {}).items():
            prefix = self._prefix(item.get("servers")) if item.get("servers") else default_prefix
            segments = (prefix + path).strip("/").split("/")
            self.paths.append((segments, path, item))
        self.paths.sort(key=lambda p: [s.startswith("{") for s in p[0]])
        self.every_route = doc.get("x-every-route-responses", {})

    @staticmethod
    def _prefix(servers):
        if not servers:
            return ""
        return urlsplit(servers[0]["url"]).path.rstrip("/")

    def resolve(self, node):
        while isinstance(node, dict) and "$ref" in node:
            ref = node["$ref"]
            if not ref.startswith("#/"):
                raise ValueError(f"reference outside the document: {ref}")
            node = self.doc
            for part in ref[2:].split("/"):
                node = node[part]
        return node

    def route(self, target):
        """The documented path and its item that `target` leads to, or None."""
        raw = urlsplit(target).path if "://" in target else target.split("?", 1)[0]
        segments = [unquote(s) for s in raw.strip("/").split("/")]
        if raw.endswith("/") and raw != "/":
            segments.append("")
        for pattern, path, item in self.paths:
            pattern = list(pattern)
            if path.endswith("/"):
                pattern.append("")
            if len(pattern) != len(segments):
                continue
            if all((p.startswith("{") and s != "") or p == s for p, s in zip(pattern, segments)):
                return path, item
        return None

    def json_schema(self, schema):
        """An OpenAPI 3.0 schema as JSON Schema: references inlined, `nullable` as a null type."""
        schema = self.resolve(schema)
        if isinstance(schema, list):
            return [self.json_schema(s) for s in schema]
        if not isinstance(schema, dict):
            return schema
        out = {}
        for key, value in schema.items():
            if key in ("nullable", "example", "examples", "format", "description", "discriminator",
                       "readOnly", "writeOnly", "xml", "externalDocs", "deprecated") or key.startswith("x-"):
                continue
            if key in ("properties",):
                out[key] = {name: self.json_schema(s) for name, s in value.items()}
            elif key in ("items", "additionalProperties", "not") and isinstance(value, dict):
                out[key] = self.json_schema(value)
            elif key in ("allOf", "anyOf", "oneOf"):
                out[key] = [self.json_schema(s) for s in value]
            else:
                out[key] = copy.deepcopy(value)
        if schema.get("nullable"):
            return {"anyOf": [{"type": "null"}, out]}
        return out


def media_type(value):
    return ";".join(part.strip().lower() for part in value.split(";"))


def is_text_schema(schema):
    return schema.get("type") == "string" or all(isinstance(v, str) for v in schema.get("enum", [0]))


def check(document, exchange):
    """The fault of one exchange, or None. An answer fits when it fits what its operation
    documents for its status or what every route may answer with it (the server's refusals
    come before routing, whatever the operation says)."""
    method, target, status = exchange["method"], exchange["target"], exchange["status"]
    routed = document.route(target)
    operation = None
    head = method == "HEAD"
    if routed:
        item = routed[1]
        operation = item.get(method.lower()) or (item.get("get") if head else None)
    where = f"{method} {target} -> {status}"
    own = operation.get("responses", {}) if operation else {}
    candidates = [r for r in (lookup(own, status), lookup(document.every_route, status)) if r is not None]
    if not candidates:
        what = f"operation {method} {routed[0]}" if operation else "the answers of every route"
        return f"{where}: status {status} is not documented for {what}"
    faults = [fits(document, exchange, document.resolve(r), head) for r in candidates]
    if any(fault is None for fault in faults):
        return None
    return f"{where}: {faults[0]}"


def lookup(responses, status):
    return responses.get(str(status)) or responses.get(f"{str(status)[0]}XX") or responses.get("default")


def fits(document, exchange, response, head):
    """Why the exchange's answer does not fit `response`, or None."""
    body = exchange["body"].encode("latin-1")
    content = response.get("content")
    if not content:
        if body and not head:
            return f"documented without a body, but one came ({len(body)} bytes)"
        return None
    sent_type = exchange.get("content_type")
    if sent_type is None:
        return "documented with content, sent without Content-Type"
    documented = {media_type(name): value for name, value in content.items()}
    if media_type(sent_type) not in documented:
        return f"Content-Type {sent_type!r} is none of {sorted(content)}"
    if head:
        return None
    schema = document.json_schema(documented[media_type(sent_type)].get("schema", {}))
    try:
        text = body.decode("utf-8")
    except UnicodeDecodeError:
        return None if not schema else "the body is not UTF-8"
    if not schema:
        return None
    if is_text_schema(schema):
        instance = text
    else:
        try:
            instance = json.loads(text)
        except json.JSONDecodeError as e:
            return f"the body is not JSON ({e}): {text[:200]!r}"
    try:
        jsonschema.validate(instance, schema)
    except jsonschema.ValidationError as e:
        return f"the body does not fit the schema: {e.message[:300]}"
    return None


def main(argv):
    if len(argv) != 3:
        print(__doc__, file=sys.stderr)
        return 2
    with open(argv[1], encoding="utf-8") as f:
        document = Document(yaml.safe_load(f))
    faults, count = [], 0
    with open(argv[2], encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            if not line.strip():
                continue
            count += 1
            fault = check(document, json.loads(line))
            if fault:
                faults.append(f"{argv[2]}:{number}: {fault}")
    for fault in faults[:50]:
        print(fault, file=sys.stderr)
    if faults:
        print(f"openapi_exchanges: {len(faults)} of {count} exchanges do not match the document", file=sys.stderr)
        return 1
    print(f"openapi_exchanges: {count} exchanges match the document")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
