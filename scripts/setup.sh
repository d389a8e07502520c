#!/usr/bin/env bash
# Installs everything the build, the program and the tests need on Debian 12.
# Idempotent: packages already present are skipped, so a second run takes seconds.
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  # build
  build-essential cmake ninja-build pkg-config git
  googletest libgtest-dev libgmock-dev
  clang libclang-rt-14-dev
  # libraries
  libasio-dev libgnutls28-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev
  librust-blake3-dev libavahi-core-dev libavahi-common-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libdbusmenu-glib-dev
  libbrotli-dev libcurl4-gnutls-dev libsodium-dev nlohmann-json3-dev
  # running and testing
  xvfb xauth dbus dbus-user-session webkit2gtk-driver iproute2 procps
  avahi-utils python3-zeroconf openssh-client openssh-server iperf3 nftables minisign
  xdotool python3 python3-gi python3-dbus gir1.2-gtk-3.0 openssl
  cargo librust-quinn-dev librust-tokio-dev
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v node >/dev/null && command -v npm >/dev/null || missing+=(nodejs npm)

if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The page's packages, from the committed lock file.
if [ -f web/package-lock.json ]; then
  if [ ! -d web/node_modules ] || [ web/package-lock.json -nt web/node_modules/.package-lock.json ]; then
    (cd web && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
