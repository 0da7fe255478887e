#!/usr/bin/env bash
# scripts/install-deps as a user without root sees it: the app's packages
# alone are enough for ./run_corvane and ./run_master, and only --tests asks
# for the test tools. dpkg-query, id, apt-get and npm are fakes on PATH, so
# nothing is installed and the machine's own packages do not matter.
# Usage: install_deps_test.sh [REPO_ROOT]
set -uo pipefail
root="${1:-$(cd "$(dirname "$0")/../.." && pwd)}"
script="$root/scripts/install-deps"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/bin"

# dpkg-query -W -f='${Status}' PACKAGE: "installed" for the names listed in
# $work/installed, nothing (and status 1) for the rest.
cat >"$work/bin/dpkg-query" <<'FAKE'
#!/usr/bin/env bash
pkg="${!#}"
if grep -qxF -- "$pkg" "$FAKE_DIR/installed"; then
  printf 'install ok installed'
  exit 0
fi
echo "dpkg-query: no packages found matching $pkg" >&2
exit 1
FAKE
# id -u gives $FAKE_UID.
cat >"$work/bin/id" <<'FAKE'
#!/usr/bin/env bash
echo "$FAKE_UID"
FAKE
# apt-get and npm only record that they were called.
for tool in apt-get npm; do
  printf '#!/usr/bin/env bash\necho "%s $*" >>"$FAKE_DIR/calls"\n' "$tool" >"$work/bin/$tool"
done
chmod +x "$work/bin/"*
export FAKE_DIR="$work"
export PATH="$work/bin:$PATH"

# The package names the script asks for, read from its own arrays so that a
# package added later is covered too.
packages_of() {
  bash -c "source <(sed -n '/^$1=(/,/^)/p' '$script'); printf '%s\n' \"\${$1[@]}\""
}
app_packages="$(packages_of APP_PACKAGES)"
test_packages="$(packages_of TEST_PACKAGES)"

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# Runs the script with the installed list and uid given; sets out and status.
run() {
  local installed="$1" uid="$2"
  shift 2
  printf '%s\n' "$installed" >"$work/installed"
  : >"$work/calls"
  out="$(FAKE_UID="$uid" "$script" "$@" 2>&1)"
  status=$?
}

# Sanity of the lists themselves: the app list holds what the app links, and
# test tools stay out of it.
for pkg in libboost-dev libwebkit2gtk-4.1-dev libcurl4-openssl-dev cmake; do
  grep -qxF "$pkg" <<<"$app_packages" || fail "$pkg is not an app package"
done
for pkg in chromium xvfb caddy wrk libgtest-dev libbenchmark-dev clang clang-format clang-tidy; do
  grep -qxF "$pkg" <<<"$app_packages" && fail "$pkg is an app package"
  grep -qxF "$pkg" <<<"$test_packages" || fail "$pkg is not a test package"
done

# case name | installed | uid | args | expected status | text the output must hold | text it must not
cases=(
  "app present, no root|app|1000||0||Missing"
  "tests missing, no root|app|1000|--tests|1|chromium|libboost-dev"
  "app package missing, no root|app-boost|1000||1|libboost-dev|chromium"
  "everything present, no root|all|1000|--tests|0||Missing"
  "print as root installs nothing|app-boost|0|--print|0|libboost-dev|Installing"
)
for row in "${cases[@]}"; do
  IFS='|' read -r name which uid args want_status want_text avoid_text <<<"$row"
  case "$which" in
    app) installed="$app_packages" ;;
    app-boost) installed="$(grep -vxF libboost-dev <<<"$app_packages")" ;;
    all) installed="$app_packages"$'\n'"$test_packages" ;;
  esac
  # shellcheck disable=SC2086  # args is one flag or none
  run "$installed" "$uid" $args
  [[ $status -eq $want_status ]] || fail "$name: exit status $status, expected $want_status: $out"
  [[ -z "$want_text" || "$out" == *"$want_text"* ]] || fail "$name: no '$want_text' in: $out"
  [[ -z "$avoid_text" || "$out" != *"$avoid_text"* ]] || fail "$name: '$avoid_text' in: $out"
  # Without --tests neither apt-get nor npm ever runs here.
  if [[ "$args" != "--tests" && -s "$work/calls" ]]; then
    fail "$name: ran $(cat "$work/calls")"
  fi
done

if [[ $failures -ne 0 ]]; then
  echo "$failures failures"
  exit 1
fi
echo "install-deps: all cases passed"
