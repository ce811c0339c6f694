#!/usr/bin/env bash
# Configures and builds one tree: build.sh DIR [cmake options...] [-- TARGET...]
# Without targets it builds everything the options turn on.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$1
shift
options=()
targets=()
while (($#)); do
  if [ "$1" = -- ]; then
    shift
    targets=("$@")
    break
  fi
  options+=("$1")
  shift
done

launcher=()
if command -v ccache >/dev/null; then
  # Paths under the project's parent folder enter the hash relative to the build folder, so other
  # checkouts beside this one (worktrees, a fresh clone) hit the same cache entries.
  export CCACHE_BASEDIR
  CCACHE_BASEDIR=$(dirname "$root")
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi

cmake -S "$root" -B "$root/$dir" -G Ninja "${launcher[@]}" "${options[@]}" >/dev/null
build=(cmake --build "$root/$dir" -j "$(nproc)")
if ((${#targets[@]})); then build+=(--target "${targets[@]}"); fi
"${build[@]}"
