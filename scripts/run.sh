#!/usr/bin/env bash
# Installs what is missing, builds and starts the program; arguments go to the program.
# Only the program is built, in its own folder: no tests or benchmarks, so no test framework.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/setup.sh" program
"$root/scripts/build.sh" build-run -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRAFIL_TESTS=OFF \
  -DKESTRAFIL_BENCH=OFF -- kestrafil
exec "$root/build-run/src/kestrafil" "$@"
