#!/usr/bin/env bash
# Installs the Debian packages the workbench needs to build, run and test (Debian 12).
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-base-dev-tools qt6-svg-dev qt6-multimedia-dev libgl-dev libx11-dev
  nlohmann-json3-dev
  libsqlite3-dev sqlite3 libpq-dev postgresql chromium uuid-dev
  libmicrohttpd-dev libssl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-14-dev
  g++-mingw-w64-x86-64-posix
  xvfb xauth xdotool x11-utils imagemagick fonts-dejavu-core libxdamage-dev
  python3 python3-jsonschema python3-numpy strace
  # A serial server (RFC 2217) for the tests of remote ports.
  ser2net
  # Signed configuration bundles (Ed25519), and the signer they interoperate with in tests.
  libsodium-dev minisign
  # The station's screens in Chinese; tests on a fixed clock.
  fonts-noto-cjk faketime
  # The Debian package and its manual pages; the Windows build run under Wine.
  help2man dpkg-dev file wine64
)

# Node.js and npm for the panel's browser tests, from Debian where the machine has no Node.js of
# its own (a Node.js installed apart brings its own npm, which Debian's npm would conflict with).
command -v node >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
