#!/usr/bin/env bash
# Validates docs/openapi.yaml with the pinned linter and checks that it documents exactly
# the router's routes. Needs `npm ci --prefix tests/ops` first (make openapi-check does it).
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(cd "$here/../.." && pwd)
doc=$root/docs/openapi.yaml
router=$root/backend/api/router.cpp
redocly=$here/node_modules/.bin/redocly

if [ ! -x "$redocly" ]; then
  echo "openapi_check: $redocly is missing; run: npm ci --prefix tests/ops" >&2
  exit 1
fi

# No telemetry, no update check: the check must not reach beyond this host.
export REDOCLY_TELEMETRY=off REDOCLY_SUPPRESS_UPDATE_NOTICE=true
lint_log=$(mktemp)
scratch=$(mktemp -d)
trap 'rm -rf "$lint_log" "$scratch"' EXIT

if ! "$redocly" lint --config "$here/redocly.yaml" --format stylish "$doc" >"$lint_log" 2>&1; then
  cat "$lint_log" >&2
  echo "openapi_check: FAIL: $doc does not pass the linter" >&2
  exit 1
fi
echo "openapi_check: lint passed"

node "$here/check_routes.mjs" "$router" "$doc"

# The comparison must notice a difference in either direction, including a renamed parameter.
failures=0
expect_mismatch() {
  local what=$1 router_copy=$2 doc_copy=$3
  if node "$here/check_routes.mjs" "$router_copy" "$doc_copy" >/dev/null 2>&1; then
    echo "openapi_check: FAIL: a $what went unnoticed" >&2
    failures=$((failures + 1))
  fi
}
sed 's|^\(\s*\)route("GET", "/files", |\1route("PUT", "/files", bind(files, \&FilesHandler::GetFileList));\n&|' \
  "$router" >"$scratch/extra_route.cpp"
grep -q 'route("PUT", "/files"' "$scratch/extra_route.cpp"
expect_mismatch "route missing from the document" "$scratch/extra_route.cpp" "$doc"

sed 's|route("GET", "/{deviceAlias}", |route("GET", "/{alias}", |' "$router" >"$scratch/renamed_param.cpp"
grep -q '"/{alias}"' "$scratch/renamed_param.cpp"
expect_mismatch "renamed path parameter" "$scratch/renamed_param.cpp" "$doc"

sed '/route("DELETE", "\/files\/{id}"/d' "$router" >"$scratch/fewer_routes.cpp"
expect_mismatch "documented route the router lacks" "$scratch/fewer_routes.cpp" "$doc"

sed '/openRoute("GET", "\/metrics"/d' "$router" >"$scratch/no_metrics_route.cpp"
expect_mismatch "documented route outside the prefix that the router lacks" "$scratch/no_metrics_route.cpp" "$doc"

# Without servers of its own, /healthz would be documented under the prefix.
awk '/^  \/healthz:$/ { skip = 1; print; next } skip && /^    servers:$/ { drop = 1; next }
     drop && /^      / { next } { drop = 0; skip = 0; print }' "$doc" >"$scratch/healthz_prefixed.yaml"
! grep -A1 '^  /healthz:$' "$scratch/healthz_prefixed.yaml" | grep -q servers
expect_mismatch "route outside the prefix documented under it" "$router" "$scratch/healthz_prefixed.yaml"

sed 's|/api/trelvo/v1$|/api/trelvo/v2|' "$doc" >"$scratch/other_prefix.yaml"
expect_mismatch "different prefix" "$router" "$scratch/other_prefix.yaml"

[ "$failures" -eq 0 ] || exit 1
echo "openapi_check: ok"
