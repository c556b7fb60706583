#!/usr/bin/env bash
# Builds the Debian packages as Debian builds them (dpkg-buildpackage with
# Debian's default flags, -Werror=format-security among them), checks them
# with lintian (no error, no warning), installs them, runs the command and
# purges them again, failing when a file of theirs is left behind.
#
# This installs packages on this machine: it is meant for CI and for a
# scratch machine. It refuses to run where any of the packages is already
# installed, so that an administrator's installation is never purged.
set -euo pipefail
cd "$(dirname "$0")/.."
SRC=$PWD

PACKAGES=(liborvel-subscription1 liborvel-subscription-dev orvel-subscription orvel-subscriptiond
  cockpit-orvel-subscription)

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

for p in "${PACKAGES[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    echo "package-check: $p is installed on this machine; remove it first (apt-get purge $p) or run this on a scratch machine." >&2
    exit 1
  fi
done

missing=()
for p in dpkg-dev debhelper fakeroot lintian; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT

# The packages are built from a copy of what git tracks, so that build
# directories of the checkout neither slow the copy nor reach the packages.
mkdir "$WORK/src"
if git -C "$SRC" rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git -C "$SRC" ls-files -z --cached --others --exclude-standard |
    (cd "$SRC" && xargs -0 tar --no-recursion -cf - 2>/dev/null) | tar -xf - -C "$WORK/src"
else
  tar -C "$SRC" --exclude='./build*' -cf - . | tar -xf - -C "$WORK/src"
fi

# The web console page is built from PatternFly's npm package, which
# scripts/deps.sh installed with "npm ci" (git does not track it).
if [ ! -d "$SRC/cockpit/node_modules/@patternfly/patternfly" ]; then
  (cd "$SRC/cockpit" && npm ci --no-audit --no-fund)
fi
mkdir -p "$WORK/src/cockpit/node_modules/@patternfly"
cp -a "$SRC/cockpit/node_modules/@patternfly/patternfly" "$WORK/src/cockpit/node_modules/@patternfly/"

echo "package-check: building the packages"
export CCACHE_BASEDIR="$WORK/src"
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
(cd "$WORK/src" && DEB_BUILD_OPTIONS="parallel=$(nproc) nocheck" dpkg-buildpackage -us -uc -b >"$WORK/build.log" 2>&1) || {
  tail -n 60 "$WORK/build.log" >&2
  echo "package-check: dpkg-buildpackage failed (the end of its log is above)" >&2
  exit 1
}
if grep -n 'warning:' "$WORK/build.log" >&2; then
  echo "package-check: the compiler warned while building the packages (above)" >&2
  exit 1
fi

echo "package-check: lintian"
changes=("$WORK"/*.changes)
lintian --fail-on error,warning "${changes[0]}"

echo "package-check: installing"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get install -y -qq --no-install-recommends "$WORK"/*.deb </dev/null >"$WORK/install.log" 2>&1 || {
  cat "$WORK/install.log" >&2
  exit 1
}

# Every file the packages put on the machine, to check that purging removes them.
files=$(dpkg-query -L "${PACKAGES[@]}" | sort -u)

echo "package-check: running the command"
orvel-subscription --version
ROOT="$WORK/root"
mkdir -p "$ROOT"
status=0
orvel-subscription --root "$ROOT" status >/dev/null 2>&1 || status=$?
if [ "$status" -ne 1 ]; then
  echo "package-check: 'orvel-subscription status' on an empty root exited $status, expected 1 (not registered)" >&2
  exit 1
fi
orvel-subscription config --validate
# The page where the web console looks for it, and the web console's bridge
# lists it.
test -f /usr/share/cockpit/orvel-subscription/manifest.json
cockpit-bridge --packages | grep -q '^orvel-subscription  *Subscriptions' || {
  echo "package-check: cockpit-bridge --packages does not list the Subscriptions page" >&2
  exit 1
}

echo "package-check: purging"
$SUDO apt-get purge -y -qq "${PACKAGES[@]}" </dev/null >"$WORK/purge.log" 2>&1 || {
  cat "$WORK/purge.log" >&2
  exit 1
}
left=()
while IFS= read -r f; do
  [ -n "$f" ] || continue
  # Directories the packages share with the system stay.
  if [ -e "$f" ] && [ ! -d "$f" ]; then
    left+=("$f")
  fi
done <<<"$files"
if [ -e /etc/orvel-subscription ]; then
  left+=(/etc/orvel-subscription)
fi
if ((${#left[@]})); then
  printf 'package-check: left behind after purge: %s\n' "${left[@]}" >&2
  exit 1
fi
echo "package-check: the packages build, pass lintian, install, run and purge cleanly"
