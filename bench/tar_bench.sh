#!/usr/bin/env bash
# .tar.gz and .tar.bz2 extraction and .tar.gz testing by kestrafil-cli next to GNU tar, bsdtar and
# gzip in one paired run, with peak memory. See bench/README.md.
set -euo pipefail
source "$(dirname "$0")/tools/bench_lib.sh"
need tar bsdtar gzip bzip2 python3
mb=${MIXED_MB:-100}
files=${TREE_FILES:-20000}
cases=" ${CASES:-gz bz2 t} " # a subset of the rows: gz, bz2, t
corpus=$here/out/tar
shape="$mb $files"
if [[ $(cat "$corpus/complete" 2>/dev/null) != "$shape" ]]; then
    echo "building the corpus under $corpus ..." >&2
    rm -rf "$corpus" && mkdir -p "$corpus/src"
    python3 "$here/tools/make_corpus.py" mixed "$corpus/src/large.bin" "$mb"
    python3 "$here/tools/make_corpus.py" tree "$corpus/src/tree" "$files"
    tar -C "$corpus/src" -czf "$corpus/tree.tar.gz" tree
    tar -C "$corpus/src" -czf "$corpus/large.tar.gz" large.bin
    tar -C "$corpus/src" -cjf "$corpus/large.tar.bz2" large.bin
    rm -rf "$corpus/src"
    echo "$shape" >"$corpus/complete"
fi
cat "$corpus"/*.tar.* >/dev/null

header
for a in tree.tar.gz large.tar.gz; do
    [[ $cases == *" gz "* ]] || continue
    z=$corpus/$a
    paired "x $a" 1 "$cli x -y -o . $z" "tar|tar -xzf $z" "bsdtar|bsdtar -xf $z"
done
z=$corpus/large.tar.bz2
[[ $cases != *" bz2 "* ]] ||
    paired "x large.tar.bz2" 1 "$cli x -y -o . $z" "tar|tar -xjf $z" "bsdtar|bsdtar -xf $z"
for a in tree.tar.gz large.tar.gz; do
    [[ $cases == *" t "* ]] || continue
    z=$corpus/$a
    paired "t $a" 0 "$cli t $z" "gzip|gzip -t $z"
done
footer
