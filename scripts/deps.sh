#!/bin/sh
# Installs everything the build, the tests and the benchmarks need on Debian 12.
set -eu
packages="
  build-essential make cmake pkg-config binutils python3 util-linux
  libcli11-dev libfmt-dev nlohmann-json3-dev googletest libgtest-dev libgmock-dev
  libdw-dev libc6-dbg
  clang libclang-rt-14-dev
  libjemalloc2 xz-utils zstd pigz
  graphviz hyperfine time
"
if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
missing=""
for package in $packages; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing="$missing $package"
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  $sudo apt-get update -qq
  # shellcheck disable=SC2086
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends $missing
fi
