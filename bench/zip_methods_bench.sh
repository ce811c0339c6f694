#!/usr/bin/env bash
# Extraction of ZIPs whose entries are PPMd, LZMA and shrunk, by kestrafil-cli and by 7z in one
# paired run. See bench/README.md.
set -euo pipefail
source "$(dirname "$0")/tools/bench_lib.sh"
need 7z python3
mb=${MIXED_MB:-100}
shrink_mb=${SHRINK_MB:-16}
corpus=$here/out/zipmethods
shape="$mb $shrink_mb"
if [[ $(cat "$corpus/complete" 2>/dev/null) != "$shape" ]]; then
    echo "building the corpus under $corpus ..." >&2
    rm -rf "$corpus" && mkdir -p "$corpus/src"
    python3 "$here/tools/make_corpus.py" mixed "$corpus/src/mixed.bin" "$mb"
    python3 "$here/tools/make_corpus.py" tree "$corpus/src/tree" 2000
    (cd "$corpus/src" && 7z a -bd -tzip -mm=PPMd -mo=6 -mmem=16m "$corpus/ppmd.zip" mixed.bin tree >/dev/null)
    (cd "$corpus/src" && 7z a -bd -tzip -mm=LZMA "$corpus/lzma.zip" mixed.bin tree >/dev/null)
    head -c $((shrink_mb << 20)) "$corpus/src/mixed.bin" >"$corpus/src/shrink.bin"
    python3 "$here/tools/make_corpus.py" shrink "$corpus/src/shrink.bin" "$corpus/shrunk.zip"
    rm -rf "$corpus/src"
    echo "$shape" >"$corpus/complete"
fi
cat "$corpus"/*.zip >/dev/null

header
for a in ppmd lzma shrunk; do
    z=$corpus/$a.zip
    paired "x $a.zip" 1 "$cli x -y -o . $z" "7z|7z x -bd -y $z"
done
footer
