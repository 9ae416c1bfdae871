#!/usr/bin/env python3
"""Parses a Prometheus text exposition with prometheus_client's own parser and prints one
line per sample, `name{label="value",...} value` with the labels sorted by name, followed
by one line per family, `# TYPE name type`. Any line the parser refuses ends the script
with status 1. Usage: parse_exposition.py FILE"""
import math
import sys

from prometheus_client.parser import text_string_to_metric_families


def number(value):
    if math.isfinite(value) and value == int(value):
        return str(int(value))
    return repr(value)


def main():
    with open(sys.argv[1], encoding="utf-8") as f:
        text = f.read()
    out = []
    for family in text_string_to_metric_families(text):
        out.append(f"# TYPE {family.name} {family.type}")
        for sample in family.samples:
            labels = ",".join(f'{k}="{v}"' for k, v in sorted(sample.labels.items()))
            out.append(f"{sample.name}{{{labels}}} {number(sample.value)}")
    print("\n".join(out))


if __name__ == "__main__":
    try:
        main()
    except Exception as e:  # the parser's refusal, whatever its type
        print(f"parse_exposition: {type(e).__name__}: {e}", file=sys.stderr)
        sys.exit(1)
