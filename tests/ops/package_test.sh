#!/usr/bin/env bash
# Unpacks the Debian package into a scratch root and checks what an operator relies on: the
# files and where they go, the conffile list, the maintainer scripts, the shipped
# configuration, the unit's key lines (with `systemd-analyze verify` where available), and
# lintian's verdict, which must hold no error and no warning.
# Usage: package_test.sh build/package/trelvo_<version>_<arch>.deb
set -euo pipefail

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  echo "usage: $0 path/to/trelvo_<version>_<arch>.deb" >&2
  exit 2
fi
deb=$(cd "$(dirname "$1")" && pwd)/$(basename "$1")

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
root=$scratch/root
control=$scratch/control
dpkg-deb -x "$deb" "$root"
dpkg-deb -e "$deb" "$control"

failures=0
fail() {
  echo "package_test: FAIL: $*" >&2
  failures=$((failures + 1))
}

# ---- files ------------------------------------------------------------------------------
expected_files=(
  ./etc/trelvo/trelvo.json
  ./lib/systemd/system/trelvo.service
  ./usr/bin/trelvo
  ./usr/share/doc/trelvo/README.md
  ./usr/share/doc/trelvo/changelog.gz
  ./usr/share/doc/trelvo/copyright
  ./usr/share/doc/trelvo/fuzzing.md
  ./usr/share/doc/trelvo/hardening.md
  ./usr/share/doc/trelvo/layout.md
  ./usr/share/doc/trelvo/layout.svg
  ./usr/share/doc/trelvo/openapi.yaml
  ./usr/share/doc/trelvo/operating.md
  ./usr/share/doc/trelvo/workbench.png
  ./usr/share/doc/trelvo/trelvo.json.example
  ./usr/share/man/man1/trelvo.1.gz
)
actual_files=$(cd "$root" && find . -type f -o -type l | LC_ALL=C sort)
wanted_files=$(printf '%s\n' "${expected_files[@]}" | LC_ALL=C sort)
if [ "$actual_files" != "$wanted_files" ]; then
  fail "file list differs (- expected, + packaged):"
  diff <(echo "$wanted_files") <(echo "$actual_files") | grep '^[<>]' | sed 's/^</  -/; s/^>/  +/' >&2 || true
fi
# Every document the README links to is shipped beside it.
readme_dir=$(dirname "$0")/../..
for linked in $(grep -o '](docs/[^)#]*' "$readme_dir/README.md" | sed 's/^](docs\///' | sort -u); do
  [ -f "$root/usr/share/doc/trelvo/$linked" ] || fail "the README links to docs/$linked, which the package lacks"
done
# systemd creates the store for the service's dynamic user; a packaged directory there
# would be owned by root and would stand in the way.
[ ! -e "$root/var/lib/trelvo" ] || fail "the package ships /var/lib/trelvo; StateDirectory= must create it"

[ -x "$root/usr/bin/trelvo" ] || fail "/usr/bin/trelvo is not executable"
file_mode() { stat -c %a "$root/$1"; }
for f in etc/trelvo/trelvo.json lib/systemd/system/trelvo.service usr/share/doc/trelvo/trelvo.json.example; do
  [ -f "$root/$f" ] && [ "$(file_mode "$f")" = 644 ] || fail "/$f is not mode 644"
done
# Every file belongs to root in the archive.
if dpkg-deb -c "$deb" | awk '{ print $2 }' | grep -qv '^root/root$'; then
  fail "files not owned by root/root in the archive"
fi

# ---- control data -----------------------------------------------------------------------
conffiles=$(cat "$control/conffiles" 2>/dev/null || true)
[ "$conffiles" = /etc/trelvo/trelvo.json ] || fail "conffiles should list /etc/trelvo/trelvo.json only, has: ${conffiles:-nothing}"
for script in postinst prerm postrm; do
  if [ ! -x "$control/$script" ]; then
    fail "maintainer script $script missing or not executable"
  elif ! sh -n "$control/$script"; then
    fail "maintainer script $script does not parse"
  fi
done
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = trelvo ] || fail "Package is $(field Package)"
depends=$(field Depends)
for lib in libfmt libre2 libboost-json; do
  [[ $depends == *"$lib"* ]] || fail "Depends lacks $lib (shared-library dependencies not computed?): $depends"
done
# The binary must find every shared library in the package's dependencies, not in the build tree.
if ldd "$root/usr/bin/trelvo" | grep -q 'not found'; then
  fail "/usr/bin/trelvo has unresolved libraries: $(ldd "$root/usr/bin/trelvo" | grep 'not found')"
fi

# ---- shipped configuration --------------------------------------------------------------
# The shipped file is the service's own default, so that installing it changes no behaviour
# and the service never needs to write one, but for db.path: the device records get a
# directory of their own, where the built-in default would turn them off.
cmp -s "$root/etc/trelvo/trelvo.json" "$root/usr/share/doc/trelvo/trelvo.json.example" ||
  fail "trelvo.json and trelvo.json.example differ"
python3 - "$root/etc/trelvo/trelvo.json" <<'PY' || fail "/etc/trelvo/trelvo.json does not hold the expected defaults"
import json, sys
with open(sys.argv[1]) as f:
    config = json.load(f)
expected = {
    "db": {"path": "/var/lib/trelvo-db/"},
    "logging": {"level": 1},
    "server": {"host": "127.0.0.1", "port": 8016},
    "tolq": {"url": "http://127.0.0.1:8013"},
    "vyn": {"path": "/var/lib/trelvo/"},
}
if config != expected:
    print(f"package_test: got {config}", file=sys.stderr)
    sys.exit(1)
PY

# The packaged binary runs on this host: --help exits 0 and lists the flags.
if ! "$root/usr/bin/trelvo" --help >/dev/null 2>"$scratch/help.txt"; then
  fail "/usr/bin/trelvo --help did not exit 0"
elif ! grep -q -- '--vyn-path string' "$scratch/help.txt"; then
  fail "/usr/bin/trelvo --help does not list --vyn-path"
fi

# The manual page lists the flags of --help and the --version the listing leaves out.
man_page=$(zcat "$root/usr/share/man/man1/trelvo.1.gz" 2>/dev/null || true)
for wanted in '\-\-vyn\-path' '\-\-tolq\-url' '\-\-version' 'TRELVO_SERVER.PORT'; do
  grep -qF -- "$wanted" <<<"$man_page" || fail "trelvo.1 lacks $wanted"
done
! grep -q 'starting\.\.\.' <<<"$man_page" || fail "trelvo.1 holds the start-up log line"

# ---- the unit ---------------------------------------------------------------------------
unit=$root/lib/systemd/system/trelvo.service
# The values systemd ends up with: the last assignment of a key wins.
unit_value() { sed -n "s/^$1=//p" "$unit" | tail -n 1; }
expect_unit() {
  local key=$1 want=$2 got
  got=$(unit_value "$key")
  [ "$got" = "$want" ] || fail "unit: $key=${got:-<unset>}, expected $want"
}
expect_unit ExecStart /usr/bin/trelvo
expect_unit KillSignal SIGINT
expect_unit Restart on-failure
expect_unit DynamicUser yes
expect_unit NoNewPrivileges yes
expect_unit ProtectSystem strict
expect_unit ProtectHome yes
expect_unit PrivateTmp yes
expect_unit WorkingDirectory /
expect_unit WantedBy multi-user.target
# Shutdown takes up to 5 s; systemd must wait longer before it kills.
stop_timeout=$(unit_value TimeoutStopSec)
if ! [[ $stop_timeout =~ ^[0-9]+$ ]] || [ "$stop_timeout" -le 5 ]; then
  fail "unit: TimeoutStopSec=${stop_timeout:-<unset>} must be a number of seconds above 5"
fi
# The store (vyn.path) and HOME (where a default trelvo.json would be written) must be
# writable under ProtectSystem=strict, and HOME must not be the store.
state_dirs=" $(unit_value StateDirectory) "
[[ $state_dirs == *" trelvo "* ]] || fail "unit: StateDirectory lacks trelvo"
home=$(sed -n 's/^Environment=HOME=//p' "$unit" | tail -n 1)
case "$home" in
  /var/lib/trelvo | /var/lib/trelvo/*) fail "unit: HOME=$home lies in the store" ;;
  /var/lib/*) [[ $state_dirs == *" ${home#/var/lib/} "* ]] || fail "unit: HOME=$home is not a StateDirectory" ;;
  *) fail "unit: HOME=${home:-<unset>} is not a writable state directory" ;;
esac
# The service listens and reaches the tolq service over IP.
for key in PrivateNetwork IPAddressDeny; do
  [ -z "$(unit_value "$key")" ] || fail "unit: $key would cut the service off the network"
done
families=" $(unit_value RestrictAddressFamilies) "
for family in AF_INET AF_INET6; do
  [[ $families == *" $family "* ]] || fail "unit: RestrictAddressFamilies lacks $family"
done

if command -v systemd-analyze >/dev/null 2>&1; then
  # verify resolves ExecStart= on this host: point it at the unpacked binary.
  mkdir -p "$scratch/units"
  sed "s|^ExecStart=/usr/bin/trelvo|ExecStart=$root/usr/bin/trelvo|" "$unit" >"$scratch/units/trelvo.service"
  if ! SYSTEMD_LOG_LEVEL=notice systemd-analyze verify --man=no "$scratch/units/trelvo.service" \
      >"$scratch/verify.txt" 2>&1; then
    fail "systemd-analyze verify refused the unit:"
    cat "$scratch/verify.txt" >&2
  elif grep -q 'trelvo.service' "$scratch/verify.txt"; then
    fail "systemd-analyze verify warned about the unit:"
    cat "$scratch/verify.txt" >&2
  else
    echo "package_test: systemd-analyze verify accepted the unit"
  fi
else
  echo "package_test: systemd-analyze not installed; skipping the unit verification"
fi

# ---- lintian --------------------------------------------------------------------------
if ! command -v lintian >/dev/null 2>&1; then
  fail "lintian is not installed (scripts/install-deps.sh installs it)"
elif ! lintian --fail-on error,warning "$deb" >"$scratch/lintian.txt" 2>&1; then
  fail "lintian found errors or warnings:"
  cat "$scratch/lintian.txt" >&2
else
  echo "package_test: lintian found no error and no warning"
fi

if [ "$failures" -ne 0 ]; then
  echo "package_test: $failures failure(s) in $deb" >&2
  exit 1
fi
echo "package_test: ok ($deb)"
