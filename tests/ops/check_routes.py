#!/usr/bin/env python3
"""Checks that docs/openapi.yaml describes exactly the routes that the router registers:
every route("METHOD", "/path", ...) call of router.cpp under its prefix, every
openRoute("METHOD", "/path", ...) call as it stands (outside the prefix), and no other
operation. A document path with servers of its own takes its prefix from them. Usage: check_routes.py [router.cpp] [openapi.yaml]
"""
import re
import sys
from pathlib import Path
from urllib.parse import urlsplit

import yaml

ROOT = Path(__file__).resolve().parent.parent.parent
METHODS = ("get", "put", "post", "delete", "options", "head", "patch", "trace")


class Mismatch(Exception):
    pass


def router_routes(source, name):
    prefix = re.search(r'kPrefix\s*=\s*"([^"]*)"', source)
    if prefix is None:
        raise Mismatch(f"{name}: no kPrefix constant")
    routes = [f"{method} {prefix[1]}{path}"
              for method, path in re.findall(r'^\s*route\(\s*"([A-Z]+)"\s*,\s*"([^"]*)"', source, re.M)]
    if not routes:
        raise Mismatch(f'{name}: no route("METHOD", "/path", ...) calls')
    routes += [f"{method} {path}"
               for method, path in re.findall(r'^\s*openRoute\(\s*"([A-Z]+)"\s*,\s*"([^"]*)"', source, re.M)]
    return prefix[1], routes


def servers_prefix(servers, name, where):
    """The one path prefix of a list of servers."""
    if not servers:
        raise Mismatch(f"{name}: no servers entry to take the prefix from")
    prefixes = {urlsplit(s.get("url", "")).path.rstrip("/") for s in servers}
    if len(prefixes) != 1:
        raise Mismatch(f"{name}: the servers {where} disagree on the path prefix: {', '.join(sorted(prefixes))}")
    (prefix,) = prefixes
    return prefix


def documented_routes(doc, name):
    prefix = servers_prefix((doc or {}).get("servers") or [], name, "of the document")
    routes = []
    for path, item in (doc.get("paths") or {}).items():
        if not isinstance(item, dict):
            continue
        path_prefix = servers_prefix(item["servers"], name, f"of {path}") if item.get("servers") else prefix
        routes += [f"{method.upper()} {path_prefix}{path}" for method in METHODS if method in item]
    return prefix, routes


def differences(registered, documented):
    (router_prefix, in_router), (doc_prefix, in_doc) = registered, documented
    problems = []
    if router_prefix != doc_prefix:
        problems.append(f"prefix: router {router_prefix}, document {doc_prefix}")
    for name, routes in (("router", in_router), ("document", in_doc)):
        problems += [f"{name} has {r} twice" for r in sorted({r for r in routes if routes.count(r) > 1})]
    problems += [f"registered but not documented: {r}" for r in in_router if r not in in_doc]
    problems += [f"documented but not registered: {r}" for r in in_doc if r not in in_router]
    return problems


def main(argv):
    router_path = Path(argv[1]) if len(argv) > 1 else ROOT / "backend/api/router.cpp"
    doc_path = Path(argv[2]) if len(argv) > 2 else ROOT / "docs/openapi.yaml"
    try:
        registered = router_routes(router_path.read_text(encoding="utf-8"), router_path)
        with open(doc_path, encoding="utf-8") as f:
            documented = documented_routes(yaml.safe_load(f), doc_path)
    except (OSError, yaml.YAMLError, Mismatch) as e:
        print(f"check_routes: {e}", file=sys.stderr)
        return 1
    problems = differences(registered, documented)
    if problems:
        print(f"check_routes: {doc_path} and {router_path} differ:\n  " + "\n  ".join(problems), file=sys.stderr)
        return 1
    print(f"check_routes: {len(registered[1])} routes, document and router agree")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
