#!/usr/bin/env bash
# Times ZIP creation by kestrafil-cli next to Info-ZIP's zip at the same levels, in one paired run
# (the two alternate, median of the rounds), and prints time, size and the ratios ours/zip; then
# adding one small file to and deleting one entry from a 1 GB archive against zip -u / zip -d, and
# the peak memory of both for a 10 MB and a 4 GB input. Exits with status 1 when a command fails or
# an archive we wrote does not pass unzip -t. See bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cli=${KESTRAFIL_CLI:-$repo/build/src/kestrafil-cli}
corpus=$here/out/create
scratch=${SCRATCH:-/dev/shm}/kestrafil-create-bench-$$
rounds=${ROUNDS:-3}
tree_files=${TREE_FILES:-15000}
large_mb=${LARGE_MB:-256}
big_gb=${BIG_GB:-4}
levels=${LEVELS:-"6 1 9"}

die() { echo "zip_create_bench: $*" >&2; exit 2; }
[[ -x $cli ]] || die "$cli not found: build the kestrafil-cli target or set KESTRAFIL_CLI"
for tool in zip unzip python3 /usr/bin/time; do command -v "$tool" >/dev/null || die "$tool not found"; done
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"

# ---------------------------------------------------------------- the corpus, built once
build_corpus() {
    rm -rf "$corpus"
    mkdir -p "$corpus/tree" "$corpus/large" "$corpus/small" "$corpus/big"
    # Real source and documentation files of this machine: headers, docs, cmake modules.
    # (find complains of folders this machine lacks; what it finds is enough)
    (cd /usr && { find include share/doc share/cmake* share/perl* -type f -size -4M 2>/dev/null || true; } |
        LC_ALL=C sort | awk -v n="$tree_files" 'NR <= n' | tar -cf - -T - 2>/dev/null) | tar -xf - -C "$corpus/tree"
    # Mixed data in 64 KB blocks: half text, a quarter numeric records, a quarter random bytes.
    python3 - "$corpus" "$large_mb" <<'PY'
import os, random, sys
root, large_mb = sys.argv[1], int(sys.argv[2])
rnd = random.Random(1)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
def text(n):
    out, size = [], 0
    while size < n:
        w = rnd.choice(words)
        out.append(w)
        size += len(w) + 1
    return (' '.join(out) + '\n').encode()[:n]
pool = text(4 << 20)
def mixed(path, mb):
    with open(path, 'wb') as f:
        for _ in range(mb * 16):
            kind = rnd.random()
            if kind < 0.5:
                at = rnd.randrange(len(pool) - 65536)
                f.write(pool[at:at + 65536])
            elif kind < 0.75:
                rows, size = [], 0
                while size < 65536:
                    r = '%d,%d,%.3f,%s\n' % (rnd.randrange(10**6), rnd.randrange(100), rnd.random() * 1000, rnd.choice(words))
                    rows.append(r)
                    size += len(r)
                f.write(''.join(rows).encode()[:65536])
            else:
                f.write(rnd.randbytes(65536))
mixed(os.path.join(root, 'large', 'large.bin'), large_mb)
mixed(os.path.join(root, 'small', 'ten.bin'), 10)
with open(os.path.join(root, 'small', 'note.txt'), 'w') as f:
    f.write('one small file added to a large archive\n')
PY
    # The big input: mostly a hole, with the mixed file at its start so it is not all zeros.
    cp "$corpus/large/large.bin" "$corpus/big/big.bin"
    truncate -s "${big_gb}G" "$corpus/big/big.bin"
    # About 1 GB: the tree and four stored copies of the large file.
    mkdir -p "$corpus/gb"
    for i in 1 2 3 4; do ln -f "$corpus/large/large.bin" "$corpus/gb/part$i.bin"; done
    (cd "$corpus/tree" && zip -q -r -1 "$corpus/gb.zip" .)
    (cd "$corpus/gb" && zip -q -0 "$corpus/gb.zip" part1.bin part2.bin part3.bin part4.bin)
    rm -rf "$corpus/gb"
    echo "$shape" >"$corpus/complete"
}
shape="$tree_files $large_mb $big_gb"
if [[ $(cat "$corpus/complete" 2>/dev/null) != "$shape" ]]; then
    echo "building the corpus under $corpus ..." >&2
    build_corpus
fi
tree_count=$(find "$corpus/tree" -type f | wc -l)
tree_bytes=$(du -sb "$corpus/tree" | cut -f1)
cat "$corpus"/large/* "$corpus"/gb.zip >/dev/null # warm the page cache
find "$corpus/tree" -type f -exec cat {} + >/dev/null

# ---------------------------------------------------------------- timing
fail() { echo "zip_create_bench: $*" >&2; touch "$scratch/failed"; }
# timed OUT CMD...: runs CMD in the current folder, prints microseconds; a failure is marked.
timed() {
    local t0 t1
    t0=$(date +%s%N)
    if ! "$@" >/dev/null 2>"$scratch/err"; then fail "failed: $* ($(head -c 300 "$scratch/err"))"; fi
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
}
median() { tr ' ' '\n' | grep . | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'; }
secs() { awk -v u="$1" 'BEGIN { printf "%.3f", u / 1e6 }'; }
ratio() { awk -v o="$1" -v p="$2" 'BEGIN { printf "%.2f", o / p }'; }
row() { printf '%-24s %10s %10s %7s %13s %13s %7s\n' "$@"; }

# pair NAME DIR WHAT LEVEL: creates WHAT (relative to DIR) at LEVEL with both tools, alternating.
pair() {
    local name=$1 dir=$2 what=$3 level=$4 ot="" zt="" i os zs
    for ((i = 0; i < rounds; i++)); do
        rm -f "$scratch/o.zip" "$scratch/z.zip"
        if ((i % 2 == 0)); then
            ot+=" $(cd "$dir" && timed "$cli" a -q -l "$level" "$scratch/o.zip" "$what")"
            zt+=" $(cd "$dir" && timed zip -q -r "-$level" "$scratch/z.zip" "$what")"
        else
            zt+=" $(cd "$dir" && timed zip -q -r "-$level" "$scratch/z.zip" "$what")"
            ot+=" $(cd "$dir" && timed "$cli" a -q -l "$level" "$scratch/o.zip" "$what")"
        fi
    done
    unzip -tq "$scratch/o.zip" >/dev/null 2>&1 || fail "$name: unzip -t rejects our archive"
    os=$(stat -c %s "$scratch/o.zip")
    zs=$(stat -c %s "$scratch/z.zip")
    ot=$(echo "$ot" | median)
    zt=$(echo "$zt" | median)
    row "$name" "$(secs "$ot")" "$(secs "$zt")" "$(ratio "$ot" "$zt")" "$os" "$zs" "$(ratio "$os" "$zs")"
}

echo "kestrafil-cli a against zip $(zip -v | sed -n 's/^This is Zip \([^ ]*\).*/\1/p'), median of $rounds rounds," \
    "$(nproc) cores, $(date -u +%F)"
echo "tree: $tree_count files, $tree_bytes bytes; large: $large_mb MiB mixed"
row case ours_s zip_s time ours_bytes zip_bytes size
for level in $levels; do
    pair "tree -$level" "$corpus/tree" . "$level"
    pair "large -$level" "$corpus/large" large.bin "$level"
done

# Updating a 1 GB archive: each round starts from a fresh copy (not timed).
update_pair() {
    local name=$1 ot="" zt="" i
    shift
    for ((i = 0; i < rounds; i++)); do
        cp "$corpus/gb.zip" "$scratch/o.zip"
        cp "$corpus/gb.zip" "$scratch/z.zip"
        case $name in
        add*)
            ot+=" $(cd "$corpus/small" && timed "$cli" a -q "$scratch/o.zip" note.txt)"
            zt+=" $(cd "$corpus/small" && timed zip -q -u "$scratch/z.zip" note.txt)"
            ;;
        delete*)
            ot+=" $(timed "$cli" d -q "$scratch/o.zip" part2.bin)"
            zt+=" $(timed zip -q -d "$scratch/z.zip" part2.bin)"
            ;;
        esac
    done
    unzip -tq "$scratch/o.zip" >/dev/null 2>&1 || fail "$name: unzip -t rejects our archive"
    ot=$(echo "$ot" | median)
    zt=$(echo "$zt" | median)
    row "$name" "$(secs "$ot")" "$(secs "$zt")" "$(ratio "$ot" "$zt")" "$(stat -c %s "$scratch/o.zip")" \
        "$(stat -c %s "$scratch/z.zip")" "$(ratio "$(stat -c %s "$scratch/o.zip")" "$(stat -c %s "$scratch/z.zip")")"
}
update_pair "add 1 file to 1 GB"
update_pair "delete 1 entry of 1 GB"
rm -f "$scratch/o.zip" "$scratch/z.zip"

# Peak resident memory (GNU time's %M, KiB), one run each.
peak() {
    local out=$scratch/peak.zip kb
    rm -f "$out"
    kb=$(cd "$1" && /usr/bin/time -f %M "${@:3}" "$out" "$2" 2>&1 >/dev/null | tail -n 1)
    rm -f "$out"
    echo "$kb"
}
echo
printf '%-24s %12s %12s\n' "peak memory (KiB)" ours zip
for input in "10 MB:$corpus/small:ten.bin" "${big_gb} GB:$corpus/big:big.bin"; do
    IFS=: read -r label dir file <<<"$input"
    printf '%-24s %12s %12s\n' "$label" "$(peak "$dir" "$file" "$cli" a -q)" "$(peak "$dir" "$file" zip -q)"
done

[[ -e $scratch/failed ]] && exit 1
exit 0
