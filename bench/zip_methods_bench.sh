#!/usr/bin/env bash
# Extraction of ZIPs whose entries are PPMd, LZMA, shrunk and imploded, by kestrafil-cli and by 7z
# in one paired run. The shrunk and imploded ZIPs come from the tests' encoder (legacy_zip_maker):
# no tool here writes either method. See bench/README.md.
set -euo pipefail
source "$(dirname "$0")/tools/bench_lib.sh"
need 7z python3
maker=${LEGACY_ZIP_MAKER:-$repo/build-rel/tests/legacy_zip_maker}
[[ -x $maker ]] || maker=$repo/build/tests/legacy_zip_maker
[[ -x $maker ]] || die "legacy_zip_maker not found: build it (see bench/README.md) or set LEGACY_ZIP_MAKER"
mb=${MIXED_MB:-100}
corpus=$here/out/zipmethods
shape="$mb legacy-2"
if [[ $(cat "$corpus/complete" 2>/dev/null) != "$shape" ]]; then
    echo "building the corpus under $corpus ..." >&2
    rm -rf "$corpus" && mkdir -p "$corpus/src"
    python3 "$here/tools/make_corpus.py" mixed "$corpus/src/mixed.bin" "$mb"
    python3 "$here/tools/make_corpus.py" tree "$corpus/src/tree" 2000
    (cd "$corpus/src" && 7z a -bd -tzip -mm=PPMd -mo=6 -mmem=16m "$corpus/ppmd.zip" mixed.bin tree >/dev/null)
    (cd "$corpus/src" && 7z a -bd -tzip -mm=LZMA "$corpus/lzma.zip" mixed.bin tree >/dev/null)
    # The same data as one shrunk entry, and as two imploded halves: 8 KiB with the literal tree
    # (what PKZIP wrote for most files) and 4 KiB without it.
    half=$(((mb << 20) / 2))
    head -c $half "$corpus/src/mixed.bin" >"$corpus/src/a.bin"
    tail -c +$((half + 1)) "$corpus/src/mixed.bin" >"$corpus/src/b.bin"
    "$maker" "$corpus/shrunk.zip" shrink mixed.bin "$corpus/src/mixed.bin"
    "$maker" "$corpus/imploded.zip" implode8t a.bin "$corpus/src/a.bin" implode4 b.bin "$corpus/src/b.bin"
    rm -rf "$corpus/src"
    echo "$shape" >"$corpus/complete"
fi
cat "$corpus"/*.zip >/dev/null

header
for a in ${CASES:-ppmd lzma shrunk imploded}; do
    z=$corpus/$a.zip
    paired "x $a.zip" 1 "$cli x -y -o . $z" "7z|7z x -bd -y $z"
done
footer
