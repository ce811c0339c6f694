#!/usr/bin/env bash
# Listing a TAR of many entries, a RAR5 volume set and a cabinet of many files, and extracting the
# RAR and the cabinet, by kestrafil-cli next to bsdtar, lsar/unar and cabextract in one paired run.
# See bench/README.md.
set -euo pipefail
source "$(dirname "$0")/tools/bench_lib.sh"
need tar bsdtar lsar unar gcab cabextract python3
entries=${TAR_ENTRIES:-10000}
cabfiles=${CAB_FILES:-1000}
interop=${KESTRAFIL_INTEROP_DIR:-/work/shared/interop}
rar=$interop/rar/rar5-volumes/test.part01.rar
[[ -e $rar ]] || die "$rar not found: set KESTRAFIL_INTEROP_DIR"
corpus=$here/out/other
shape="$entries $cabfiles"
if [[ $(cat "$corpus/complete" 2>/dev/null) != "$shape" ]]; then
    echo "building the corpus under $corpus ..." >&2
    rm -rf "$corpus" && mkdir -p "$corpus/src"
    python3 "$here/tools/make_corpus.py" tree "$corpus/src/tar" "$entries"
    python3 "$here/tools/make_corpus.py" tree "$corpus/src/cab" "$cabfiles"
    tar -C "$corpus/src" -cf "$corpus/entries.tar" tar
    (cd "$corpus/src/cab" && gcab -c -z "$corpus/files.cab" $(find . -type f | sort))
    rm -rf "$corpus/src"
    echo "$shape" >"$corpus/complete"
fi
cat "$corpus"/* "$rar" >/dev/null

header
z=$corpus/entries.tar
paired "l entries.tar ($entries)" 0 "$cli l $z" "bsdtar|bsdtar -tvf $z" "lsar|lsar $z"
# bsdtar reads one volume at a time, so lsar and unar are the peers for the set.
paired "l rar5 volume set" 0 "$cli l $rar" "lsar|lsar $rar"
z=$corpus/files.cab
paired "l files.cab ($cabfiles)" 0 "$cli l $z" "cabextract|cabextract -l $z" "lsar|lsar $z"
paired "x rar5 volume set" 1 "$cli x -y -o . $rar" "unar|unar -q -f $rar"
paired "x files.cab" 1 "$cli x -y -o . $z" "cabextract|cabextract -q $z" "bsdtar|bsdtar -xf $z"
footer
