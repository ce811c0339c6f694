#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, only those that are missing.
#   setup.sh           everything the test command needs
#   setup.sh program   only what building and running the program needs (scripts/run.sh)
set -euo pipefail

# Building the program and the command-line tool, and the outside programs they start. lz4 and acl
# are there for libarchive's static link.
program=(
  cmake ninja-build g++ pkg-config ccache
  qt6-base-dev zlib1g-dev libbz2-dev libssl-dev nettle-dev libmspack-dev libarchive-dev liblzma-dev libzstd-dev
  libdeflate-dev libisal-dev liblz4-dev libacl1-dev
  p7zip-full uudeview
)
# The tests: GoogleTest; git and clang-format for the format check; clang, its runtimes and llvm
# (llvm-symbolizer) for the fuzz harnesses (g++ brings its own ASan, UBSan and TSan); the tools
# the interoperability tests make and check archives with; a virtual X server and xdotool for the
# journeys through the real window.
tests=(
  git libgtest-dev clang-format clang libclang-rt-14-dev llvm
  zip unzip python3 arj arc jlha-utils openjdk-17-jdk-headless gcab bzip2 pbzip2 gzip tar sharutils ncompress genisoimage xz-utils zstd
  libarchive-tools 7zip unar lhasa cabextract nomarch unace time
  xvfb xauth xdotool
)

case "${1:-all}" in
  program) packages=("${program[@]}") ;;
  all) packages=("${program[@]}" "${tests[@]}") ;;
  *)
    echo "usage: setup.sh [program]" >&2
    exit 2
    ;;
esac

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  sudo_cmd=()
  [ "$(id -u)" -ne 0 ] && sudo_cmd=(sudo)
  # sudo clears the environment, so the front end goes through env.
  apt=("${sudo_cmd[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)
  "${apt[@]}" update -qq
  "${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi
