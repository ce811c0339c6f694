#!/usr/bin/env bash
# Extraction of large -lh5-, -lh7- and ARJ archives by kestrafil-cli, lhasa, 7z and arj in one
# paired run. See bench/README.md.
set -euo pipefail
source "$(dirname "$0")/tools/bench_lib.sh"
need 7z python3 jlha lhasa arj
mb=${MIXED_MB:-64}
corpus=$here/out/lzharj
if [[ $(cat "$corpus/complete" 2>/dev/null) != "$mb" ]]; then
    echo "building the corpus under $corpus ..." >&2
    rm -rf "$corpus" && mkdir -p "$corpus/src"
    python3 "$here/tools/make_corpus.py" mixed "$corpus/src/mixed.bin" "$mb"
    python3 "$here/tools/make_corpus.py" tree "$corpus/src/tree" 2000
    # jlha writes -lh7- (lhasa only reads); level 2 headers keep the folder paths.
    (cd "$corpus/src" && jlha ao52q "$corpus/lh5.lzh" mixed.bin tree >/dev/null)
    (cd "$corpus/src" && jlha ao72q "$corpus/lh7.lzh" mixed.bin tree >/dev/null)
    # arj recurses from a wildcard, not from a folder name.
    (cd "$corpus/src" && arj a -r -y -m1 "$corpus/m1.arj" "*" >/dev/null)
    rm -rf "$corpus/src"
    echo "$mb" >"$corpus/complete"
fi
cat "$corpus"/*.lzh "$corpus"/*.arj >/dev/null

header
for a in lh5.lzh lh7.lzh; do
    z=$corpus/$a
    paired "x $a" 1 "$cli x -y -o . $z" "lhasa|lhasa xfq $z" "7z|7z x -bd -y $z"
done
z=$corpus/m1.arj
paired "x m1.arj" 1 "$cli x -y -o . $z" "arj|arj x -y $z" "7z|7z x -bd -y $z"
footer
