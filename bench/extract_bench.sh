#!/usr/bin/env bash
# Times ZIP extraction and testing by kestrafil-cli next to unzip and 7z, in the same run, best of
# N, and prints the ratio ours/faster peer. Exits with status 1 when a tool fails or when our
# output differs from the peers' in files or bytes. See bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cli=${KESTRAFIL_CLI:-$repo/build/src/kestrafil-cli}
corpus=$here/out/extract
scratch=${SCRATCH:-/dev/shm}/kestrafil-extract-bench-$$
runs=${RUNS:-3}
small_files=${SMALL_FILES:-20000}
large_mb=${LARGE_MB:-200}
aes_mb=${AES_MB:-100}
pw=PW

die() { echo "extract_bench: $*" >&2; exit 2; }
[[ -x $cli ]] || die "$cli not found: build the kestrafil-cli target or set KESTRAFIL_CLI"
for tool in unzip 7z zip python3; do command -v "$tool" >/dev/null || die "$tool not found"; done
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"

# ---------------------------------------------------------------- the corpus, built once
build_corpus() {
    rm -rf "$corpus"
    mkdir -p "$corpus/src/small" "$corpus/src/large" "$corpus/src/aes"
    python3 - "$corpus/src" "$small_files" "$large_mb" "$aes_mb" <<'EOF'
import os, random, sys
root, nsmall, large_mb, aes_mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
rnd = random.Random(1)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
def text(n):
    out, size = [], 0
    while size < n:
        w = rnd.choice(words)
        out.append(w)
        size += len(w) + 1
    return (' '.join(out) + '\n').encode()[:n]
# Small files: 1-8 KB of text, 100 to a folder.
for i in range(nsmall):
    d = os.path.join(root, 'small', 'd%03d' % (i // 100))
    if i % 100 == 0:
        os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, 'f%05d.txt' % i), 'wb') as f:
        f.write(text(rnd.randint(1024, 8192)))
# Mixed data in 64 KB blocks: half text, a quarter numeric records, a quarter random bytes.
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
                f.write(os.urandom(65536))
mixed(os.path.join(root, 'large', 'large.bin'), large_mb)
mixed(os.path.join(root, 'aes', 'aes.bin'), aes_mb)
EOF
    (cd "$corpus/src/small" && zip -q -r "$corpus/small.zip" .)
    (cd "$corpus/src/large" && zip -q "$corpus/large.zip" large.bin)
    (cd "$corpus/src/aes" && 7z a -bd -tzip -mem=AES256 "-p$pw" "$corpus/aes.zip" aes.bin >/dev/null)
    rm -rf "$corpus/src"
    echo "$shape" >"$corpus/complete"
}
# Rebuilt when the sizes asked for differ from those it was built with.
shape="$small_files $large_mb $aes_mb"
if [[ $(cat "$corpus/complete" 2>/dev/null) != "$shape" ]]; then
    echo "building the corpus under $corpus ..." >&2
    build_corpus
fi
cat "$corpus"/*.zip >/dev/null # warm the page cache

# ---------------------------------------------------------------- timing
# best runs in a subshell, so failures are marked in a file.
fail() { echo "extract_bench: $*" >&2; touch "$scratch/failed"; }
# best CMD...: runs CMD $runs times, each into a fresh, empty $scratch/out; prints the best seconds.
best() {
    local b="" t0 t1 s
    for ((i = 0; i < runs; i++)); do
        rm -rf "$scratch/out"
        t0=$(date +%s%N)
        if ! "$@" >/dev/null 2>"$scratch/err"; then
            fail "failed: $* ($(head -c 300 "$scratch/err"))"
        fi
        t1=$(date +%s%N)
        s=$(((t1 - t0) / 1000))
        [[ -z $b || $s -lt $b ]] && b=$s
    done
    printf '%d.%03d' $((b / 1000000)) $((b % 1000000 / 1000))
}

# files and bytes under $scratch/out
tally() { find "$scratch/out" -type f -printf '%s\n' | awk '{n++; s+=$1} END {printf "%d files %d bytes", n, s}'; }
same_output() {
    local ours=$1 peer=$2 what=$3
    if [[ $ours != "$peer" ]]; then
        fail "$what: ours gave $ours, the peer $peer"
    fi
}

ratio() { awk -v o="$1" -v a="$2" -v b="${3:-}" 'BEGIN { p = a; if (b != "" && b < p) p = b; printf "%.2f", o / p }'; }
row() { printf '%-22s %10s %10s %10s %8s\n' "$@"; }

row case ours unzip 7z ratio
for a in small large; do
    z=$corpus/$a.zip
    o=$(best "$cli" x -y -o "$scratch/out" "$z"); ot=$(tally)
    u=$(best unzip -qo "$z" -d "$scratch/out"); ut=$(tally)
    s=$(best 7z x -bd -y "-o$scratch/out" "$z"); st=$(tally)
    same_output "$ot" "$ut" "x $a (unzip)"
    same_output "$ot" "$st" "x $a (7z)"
    row "x $a" "$o" "$u" "$s" "$(ratio "$o" "$u" "$s")"
done
for a in small large; do
    z=$corpus/$a.zip
    o=$(best "$cli" t "$z")
    u=$(best unzip -tq "$z")
    s=$(best 7z t -bd "$z")
    row "t $a" "$o" "$u" "$s" "$(ratio "$o" "$u" "$s")"
done
z=$corpus/aes.zip
o=$(best "$cli" x -y -p "$pw" -o "$scratch/out" "$z"); ot=$(tally)
s=$(best 7z x -bd -y "-p$pw" "-o$scratch/out" "$z"); st=$(tally)
same_output "$ot" "$st" "x aes (7z)"
row "x aes256 (-p)" "$o" "-" "$s" "$(ratio "$o" "$s")"
echo "seconds, best of $runs; output under $scratch; ratio = ours / faster peer (target <= 1.00)"
[[ ! -e $scratch/failed ]]
