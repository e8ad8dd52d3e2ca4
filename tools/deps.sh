#!/usr/bin/env bash
# Installs the Debian packages the build and tests use; silent when all are present.
set -euo pipefail
packages=(
  cmake
  ninja-build
  g++
  lld
  pkg-config
  libgtest-dev
  libgmock-dev
  libbenchmark-dev
  zlib1g-dev
  uuid-dev
  libssl-dev
  libtinyxml-dev
  rapidjson-dev
  libspdlog-dev
  libsqlite3-dev
  curl
  libpcre3-dev
  libminizip-dev
  zip
  unzip
  libwxgtk3.2-dev
  libx11-dev
  xvfb
  xauth
  fonts-wqy-microhei
  procps
)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
