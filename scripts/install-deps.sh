#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and `make run` need.
# Idempotent and quiet when everything is present; as a non-root user it only
# reports what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  libboost1.81-dev libboost-context1.81-dev libboost-json1.81-dev libboost-url1.81-dev
  libre2-dev libfmt-dev
  liblua5.4-dev liblua5.3-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-19 libclang-rt-19-dev
  curl python3
  # The OpenAPI check (make openapi-check).
  python3-yaml python3-jsonschema
  # The Debian package's manual page and its check (make package, make package-test).
  help2man lintian
  # The layout workbench's browser test.
  chromium chromium-driver python3-selenium
  # /metrics (prometheus-cpp's core) and its exposition check.
  prometheus-cpp-dev python3-prometheus-client
  # The device records.
  libsqlite3-dev libssl-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "trelvo: missing Debian packages: ${missing[*]}" >&2
  echo "trelvo: install them as root: apt-get install ${missing[*]}" >&2
  exit 1
fi

echo "trelvo: installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >/dev/null
apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
