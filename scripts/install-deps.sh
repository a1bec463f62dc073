#!/usr/bin/env bash
# Installs the Debian packages (and, when web/ has a lock file, the npm packages) that building,
# running and testing Vobrent need. Idempotent: quiet and quick when nothing is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  g++ cmake ninja-build pkg-config clang-format git
  # libraries
  libboost1.81-dev nlohmann-json3-dev libxxhash-dev libssl-dev libavahi-core-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libayatana-appindicator3-dev libbrotli-dev brotli
  libgtest-dev libgmock-dev
  # page build
  nodejs npm
  # running and testing the desktop program
  webkit2gtk-driver xvfb xauth xclip fonts-noto-cjk imagemagick iproute2 nftables openbox
  python3 python3-zeroconf ca-certificates curl
  # chattr: a save folder that even root cannot write, for the prompt's end-to-end test
  e2fsprogs
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node/npm may come from outside Debian on some machines: accept any working ones
if command -v node >/dev/null && command -v npm >/dev/null; then
  tmp=()
  for p in "${missing[@]}"; do [[ $p == nodejs || $p == npm ]] || tmp+=("$p"); done
  missing=("${tmp[@]}")
fi

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  SUDO=""; [[ $(id -u) == 0 ]] || SUDO=sudo
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

if [[ -f web/package-lock.json ]]; then
  # reinstall only when the lock file changed since the last install
  stamp=web/node_modules/.vobrent-lock.sha256
  want=$(sha256sum web/package-lock.json | cut -d' ' -f1)
  if [[ ! -f $stamp || $(cat "$stamp") != "$want" ]]; then
    echo "install-deps: npm ci in web/"
    (cd web && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
    echo "$want" >"$stamp"
  fi
fi
