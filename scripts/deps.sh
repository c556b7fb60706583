#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only when one is
# missing, so that a machine that has everything pays one dpkg query.
set -euo pipefail

PACKAGES=(
  cmake g++ make pkg-config ccache gettext locales
  libssl-dev libyaml-cpp-dev libfmt-dev libcpprest-dev libarchive-dev
  libboost-dev libboost-system-dev zlib1g-dev
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  openssl curl ca-certificates tar gzip zip bzip2 xz-utils
  # The content server of the local server builds signed apt repositories,
  # and the tests fetch from them with the real apt.
  dpkg-dev gpg gpg-agent gpgv apt
  # dnf reads the rpm repository definitions the library writes.
  dnf
  tinyproxy
  # The fuzz targets (scripts/fuzz.sh): clang with the libFuzzer runtime.
  clang libclang-rt-14-dev
  # scripts/format.sh
  clang-format
  doxygen
  # The D-Bus service and its tests: a private dbus-daemon, busctl (in
  # systemd) as a client, setpriv (util-linux) to call as another user.
  libsdbus-c++-dev dbus-daemon systemd util-linux
  # The web console page (cockpit/): node and npm build it from PatternFly's
  # npm package; its browser tests run the web console's server and bridge,
  # the system bus daemon and headless Chromium.
  nodejs cockpit-ws cockpit-bridge dbus chromium
  # The health textfile test checks the exposition format with promtool.
  prometheus
)
# Debian's npm, unless node came with an npm of its own (NodeSource's
# nodejs ships one and conflicts with Debian's).
command -v npm >/dev/null 2>&1 || PACKAGES+=(npm)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# The translation test runs under the German locale.
if ! locale -a 2>/dev/null | grep -qi '^de_DE\.utf-\?8$'; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO sed -i 's/^# *de_DE.UTF-8 UTF-8/de_DE.UTF-8 UTF-8/' /etc/locale.gen 2>/dev/null || true
  grep -q '^de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null || echo 'de_DE.UTF-8 UTF-8' | $SUDO tee -a /etc/locale.gen >/dev/null
  $SUDO locale-gen >/dev/null
fi

# The page's npm packages (PatternFly's stylesheets, the browser driver of
# its tests), exactly as package-lock.json pins them; again only when the
# lockfile changed since the last install.
COCKPIT_DIR="$(cd "$(dirname "$0")/../cockpit" && pwd)"
if [ ! -f "$COCKPIT_DIR/node_modules/.package-lock.json" ] ||
  [ "$COCKPIT_DIR/package-lock.json" -nt "$COCKPIT_DIR/node_modules/.package-lock.json" ]; then
  (cd "$COCKPIT_DIR" && npm ci --no-audit --no-fund)
fi
