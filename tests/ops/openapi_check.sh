#!/usr/bin/env bash
# Validates docs/openapi.yaml and checks that it documents exactly the router's routes, then
# that both checks notice a fault planted in a copy. Given a file of recorded exchanges (the
# black-box tests write one, tests/support/http_client.hpp), also holds every exchange
# against the document. Needs python3 with Debian's python3-yaml and python3-jsonschema
# (scripts/install-deps.sh installs them). Usage: openapi_check.sh [exchanges.jsonl]
set -euo pipefail
exchanges=${1:-}

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
doc=$root/docs/openapi.yaml
router=$root/backend/api/router.cpp

# Debian's own python3, where apt puts the modules (another python3 may come first on PATH).
python=/usr/bin/python3
if ! "$python" -c 'import jsonschema, yaml' 2>/dev/null; then
  echo "openapi_check: python3 lacks the yaml or jsonschema module; run scripts/install-deps.sh" >&2
  exit 1
fi
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

"$python" "$here/openapi_lint.py" "$doc"
"$python" "$here/check_routes.py" "$router" "$doc"

failures=0
# Each copy differs from the original in one planted fault, which the check must refuse.
planted() {
  local what=$1 original=$2 copy=$3
  if cmp -s "$original" "$copy"; then
    echo "openapi_check: FAIL: the $what was not planted (the sed no longer matches)" >&2
    failures=$((failures + 1))
    return 1
  fi
}
expect_refused() {
  local what=$1
  shift
  if "$@" >/dev/null 2>&1; then
    echo "openapi_check: FAIL: a $what went unnoticed" >&2
    failures=$((failures + 1))
  fi
}
expect_lint_refuses() {
  local what=$1 expression=$2 copy=$scratch/lint.yaml
  sed "$expression" "$doc" >"$copy"
  planted "$what" "$doc" "$copy" && expect_refused "$what" "$python" "$here/openapi_lint.py" "$copy"
}
expect_routes_differ() {
  local what=$1 router_copy=$2 doc_copy=$3
  if cmp -s "$router" "$router_copy" && cmp -s "$doc" "$doc_copy"; then
    echo "openapi_check: FAIL: the $what was not planted (the sed no longer matches)" >&2
    failures=$((failures + 1))
  else
    expect_refused "$what" "$python" "$here/check_routes.py" "$router_copy" "$doc_copy"
  fi
}

expect_lint_refuses "misspelt key" 's/^\(\s*\)summary: List the stored files/\1sumary: List the stored files/'
expect_lint_refuses "reference to no component" "s|#/components/schemas/ScriptInfo'|#/components/schemas/ScriptInf'|"
expect_lint_refuses "example that does not fit its schema" 's/^\(\s*\)scriptSize: \([0-9]\+\)$/\1scriptSize: big/'
expect_lint_refuses "undeclared path parameter" 's|^  /{deviceAlias}:|  /{alias}:|'
expect_lint_refuses "path ending with a slash" 's|^  /{deviceAlias}:|  /{deviceAlias}/:|'
expect_lint_refuses "redirect-only operation without its reason" '/x-no-2xx-response:/d'
expect_lint_refuses "operation id used twice" 's/^\(\s*\)operationId: GetFile$/\1operationId: GetFileList/'

sed 's|^\(\s*\)route("GET", "/files", |\1route("PUT", "/files", bind(files, \&FilesHandler::GetFileList));\n&|' \
  "$router" >"$scratch/extra_route.cpp"
expect_routes_differ "route missing from the document" "$scratch/extra_route.cpp" "$doc"

sed 's|route("GET", "/{deviceAlias}", |route("GET", "/{alias}", |' "$router" >"$scratch/renamed_param.cpp"
expect_routes_differ "renamed path parameter" "$scratch/renamed_param.cpp" "$doc"

sed '/route("DELETE", "\/files\/{id}"/d' "$router" >"$scratch/fewer_routes.cpp"
expect_routes_differ "documented route the router lacks" "$scratch/fewer_routes.cpp" "$doc"

sed '/openRoute("GET", "\/metrics"/d' "$router" >"$scratch/no_metrics_route.cpp"
expect_routes_differ "documented route outside the prefix that the router lacks" "$scratch/no_metrics_route.cpp" "$doc"

# Without servers of its own, /healthz would be documented under the prefix.
awk '/^  \/healthz:$/ { skip = 1; print; next } skip && /^    servers:$/ { drop = 1; next }
     drop && /^      / { next } { drop = 0; skip = 0; print }' "$doc" >"$scratch/healthz_prefixed.yaml"
! grep -A1 '^  /healthz:$' "$scratch/healthz_prefixed.yaml" | grep -q servers
expect_routes_differ "route outside the prefix documented under it" "$router" "$scratch/healthz_prefixed.yaml"

sed 's|/api/trelvo/v1$|/api/trelvo/v2|' "$doc" >"$scratch/other_prefix.yaml"
expect_routes_differ "different prefix" "$router" "$scratch/other_prefix.yaml"

# The exchange check passes exchanges that fit the document and refuses one that differs from
# it in status, content type or body.
cat >"$scratch/fits.jsonl" <<'EXCHANGES'
{"method":"GET","target":"/healthz","status":200,"content_type":"application/json; charset=UTF-8","body":"{\"status\":\"ok\"}\n"}
{"method":"HEAD","target":"/workbench/","status":200,"content_type":"text/html; charset=utf-8","body":""}
{"method":"GET","target":"/nowhere","status":404,"content_type":"text/plain; charset=utf-8","body":"404 page not found\n"}
EXCHANGES
if ! "$python" "$here/openapi_exchanges.py" "$doc" "$scratch/fits.jsonl" >/dev/null; then
  echo "openapi_check: FAIL: exchanges that fit the document were refused" >&2
  failures=$((failures + 1))
fi
expect_exchange_refused() {
  local what=$1 line=$2
  printf '%s\n' "$line" >"$scratch/faulty.jsonl"
  expect_refused "$what" "$python" "$here/openapi_exchanges.py" "$doc" "$scratch/faulty.jsonl"
}
expect_exchange_refused "undocumented status" \
  '{"method":"GET","target":"/healthz","status":201,"content_type":"application/json; charset=UTF-8","body":"{}"}'
expect_exchange_refused "undocumented content type" \
  '{"method":"GET","target":"/healthz","status":200,"content_type":"text/plain; charset=utf-8","body":"{\"status\":\"ok\"}"}'
expect_exchange_refused "body outside its schema" \
  '{"method":"GET","target":"/healthz","status":200,"content_type":"application/json; charset=UTF-8","body":"{\"status\":\"fine\"}"}'
expect_exchange_refused "error body that is no JSON" \
  '{"method":"POST","target":"/api/trelvo/v1/pump/v2/check","status":400,"content_type":"application/json; charset=UTF-8","body":"bad"}'

[ "$failures" -eq 0 ] || exit 1
if [ -n "$exchanges" ]; then
  "$python" "$here/openapi_exchanges.py" "$doc" "$exchanges"
fi
echo "openapi_check: ok"
