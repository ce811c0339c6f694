#!/usr/bin/env bash
# ZIP listing, extraction, test and AES extraction by kestrafil-cli next to every peer installed
# (unzip, 7z, 7zz, bsdtar, python's zipfile), in one paired run: each round runs every tool once,
# in turn, and a figure is the median of the rounds. Prints a Markdown table with the ratio ours /
# fastest peer. Exits with status 1 when our command fails or when our extraction leaves another
# count of files or bytes than a peer's. See bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cli=${KESTRAFIL_CLI:-$repo/build-rel/src/kestrafil-cli}
[[ -x $cli ]] || cli=$repo/build/src/kestrafil-cli
corpus=${CORPUS:-$here/out/speed}
scratch=${SCRATCH:-/dev/shm}/kestrafil-speed-bench-$$
rounds=${ROUNDS:-3}
only=${ONLY:-} # a pattern: only the rows whose name matches
pw=PW

die() { echo "zip_speed_bench: $*" >&2; exit 2; }
[[ -x $cli ]] || die "$cli not found: build the kestrafil-cli target or set KESTRAFIL_CLI"
for tool in zip python3; do command -v "$tool" >/dev/null || die "$tool not found (corpus maker)"; done
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch"

# ---------------------------------------------------------------- the corpus, built once
# Each archive is made the first time a row needs it, so ONLY='tiny' makes the tiny files alone.
sources() { # tree | large | tiny
    [[ -e $corpus/src/$1.done ]] && return 0
    rm -rf "${corpus:?}/src/$1"
    mkdir -p "$corpus/src/$1"
    if [[ $1 == tree ]]; then
        # Real sources and documents: regular files only, links left out so every tool sees the same.
        for d in /usr/include /usr/share/doc; do
            mkdir -p "$corpus/src/tree/${d##*/}"
            (cd "$d" && find . -type f -size -4M -print0 | tar --null -T - -cf -) | tar -xf - -C "$corpus/src/tree/${d##*/}"
        done
    else
        python3 - "$corpus/src" "$1" <<'EOF'
import os, random, sys
root, what = sys.argv[1], sys.argv[2]
rnd = random.Random(1)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
def text(n):
    out, size = [], 0
    while size < n:
        w = rnd.choice(words); out.append(w); size += len(w) + 1
    return (' '.join(out) + '\n').encode()[:n]
if what == 'large':
    # 256 MiB in 64 KiB blocks: half text, a quarter numeric records, a quarter random bytes.
    pool = text(4 << 20)
    with open(os.path.join(root, 'large', 'large.bin'), 'wb') as f:
        for _ in range(256 * 16):
            kind = rnd.random()
            if kind < 0.5:
                at = rnd.randrange(len(pool) - 65536); f.write(pool[at:at + 65536])
            elif kind < 0.75:
                rows, size = [], 0
                while size < 65536:
                    r = '%d,%d,%.3f,%s\n' % (rnd.randrange(10**6), rnd.randrange(100), rnd.random() * 1000, rnd.choice(words))
                    rows.append(r); size += len(r)
                f.write(''.join(rows).encode()[:65536])
            else:
                f.write(rnd.randbytes(65536))
else:
    # 100,000 tiny files, 100 to a folder.
    for i in range(100000):
        d = os.path.join(root, 'tiny', 'd%04d' % (i // 100))
        if i % 100 == 0: os.makedirs(d)
        with open(os.path.join(d, 'f%06d.txt' % i), 'wb') as f:
            f.write(b'%d\n' % i)
EOF
    fi
    touch "$corpus/src/$1.done"
}
need() { # archive name
    [[ -e $corpus/$1 ]] && return 0
    echo "making $corpus/$1 (once) ..." >&2
    mkdir -p "$corpus"
    local tmp=$corpus/.tmp-$1 z all=1
    rm -f "$tmp"
    case $1 in
    tree.zip) sources tree && (cd "$corpus/src/tree" && zip -q -r -6 "$tmp" .) ;;
    large.zip) sources large && (cd "$corpus/src/large" && zip -q -6 "$tmp" large.bin) ;;
    tiny.zip) sources tiny && (cd "$corpus/src/tiny" && zip -q -r -6 "$tmp" .) ;;
    tree-aes.zip) sources tree && (cd "$corpus/src/tree" && 7z a -bd -tzip -mx=5 -mem=AES256 "-p$pw" "$tmp" . >/dev/null) ;;
    large-aes.zip) sources large && (cd "$corpus/src/large" && 7z a -bd -tzip -mx=5 -mem=AES256 "-p$pw" "$tmp" large.bin >/dev/null) ;;
    esac
    mv "$tmp" "$corpus/$1"
    # The sources go once no archive still to make needs them.
    for z in tree.zip large.zip tiny.zip tree-aes.zip large-aes.zip; do [[ -e $corpus/$z ]] || all=0; done
    ((all)) && rm -rf "${corpus:?}/src"
    return 0
}

# ---------------------------------------------------------------- the commands
# Each tool's command for a kind of work; {Z} is the archive, {O} the output folder. An empty
# command means the tool cannot do that work.
py_list='import sys, zipfile
for i in zipfile.ZipFile(sys.argv[1]).infolist(): print(i.file_size, i.date_time, i.filename)'
py_x='import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])'
py_t='import sys, zipfile; sys.exit(zipfile.ZipFile(sys.argv[1]).testzip() is not None)'
cmd() { # tool work
    case $1:$2 in
    ours:l) echo "$cli l {Z}" ;;
    ours:x) echo "$cli x -y -o {O} {Z}" ;;
    ours:t) echo "$cli t {Z}" ;;
    ours:xp) echo "$cli x -y -p $pw -o {O} {Z}" ;;
    unzip:l) echo "unzip -l {Z}" ;;
    unzip:x) echo "unzip -qo {Z} -d {O}" ;;
    unzip:t) echo "unzip -tq {Z}" ;;
    7z:l | 7zz:l) echo "$1 l {Z}" ;;
    7z:x | 7zz:x) echo "$1 x -bd -y -o{O} {Z}" ;;
    7z:t | 7zz:t) echo "$1 t -bd {Z}" ;;
    7z:xp | 7zz:xp) echo "$1 x -bd -y -p$pw -o{O} {Z}" ;;
    bsdtar:l) echo "bsdtar -tvf {Z}" ;;
    bsdtar:x) echo "bsdtar -xf {Z} -C {O}" ;;
    bsdtar:t) echo "bsdtar -xOf {Z}" ;;
    bsdtar:xp) echo "bsdtar --passphrase $pw -xf {Z} -C {O}" ;;
    python:l) echo "python3 -c PYLIST {Z}" ;;
    python:x) echo "python3 -c PYX {Z} {O}" ;;
    python:t) echo "python3 -c PYT {Z}" ;;
    *) echo "" ;;
    esac
}
peers=()
# PEERS="unzip 7z" times only those.
for p in ${PEERS:-unzip 7z 7zz bsdtar python}; do
    [[ $p == python ]] || command -v "$p" >/dev/null && peers+=("$p")
done
tools=(ours "${peers[@]}")

# run_once TOOL WORK ZIP: runs the command once into a fresh, empty folder; prints microseconds,
# or "fail".
run_once() {
    local c t0 t1 out=$scratch/out-$1
    c=$(cmd "$1" "$2")
    rm -rf "$out"
    mkdir -p "$out"
    local -a argv
    read -r -a argv <<<"${c//\{Z\}/$3}"
    argv=("${argv[@]//\{O\}/$out}")
    argv=("${argv[@]/#PYLIST/$py_list}")
    argv=("${argv[@]/#PYX/$py_x}")
    argv=("${argv[@]/#PYT/$py_t}")
    t0=$(date +%s%N)
    if ! "${argv[@]}" >/dev/null 2>"$scratch/err"; then
        echo fail
        return
    fi
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
}
median() { sort -n | awk '{a[NR] = $1} END {print NR ? a[int((NR + 1) / 2)] : ""}'; }
secs() { awk -v u="$1" 'BEGIN { printf "%.3f", u / 1e6 }'; }
tally() { find "$1" -type f -printf '%s\n' | awk '{n++; s+=$1} END {printf "%d files %d bytes", n, s}'; }

status=0
hdr="| work | ours |"
sep="|---|---|"
for p in "${peers[@]}"; do hdr+=" $p |"; sep+="---|"; done
echo "$hdr fastest peer | ours / fastest |"
echo "$sep---|---|"
# row NAME WORK ZIP
row() {
    local name=$1 work=$2 zip=$corpus/$3 r tool v
    [[ -z $only || $name =~ $only ]] || return 0
    [[ $3 != *aes* ]] || command -v 7z >/dev/null || die "7z not found (makes the AES archives)"
    need "$3"
    cat "$zip" >/dev/null # warm the page cache
    declare -A times=() failed=()
    for ((r = 0; r < rounds; r++)); do
        # Alternate the order, so neither side always runs on the warmer cache.
        local order=("${tools[@]}")
        ((r % 2)) && order=("${peers[@]}" ours)
        for tool in "${order[@]}"; do
            [[ -n $(cmd "$tool" "$work") && -z ${failed[$tool]:-} ]] || continue
            v=$(run_once "$tool" "$work" "$zip")
            if [[ $v == fail ]]; then
                failed[$tool]=1
                if [[ $tool == ours ]]; then
                    echo "zip_speed_bench: ours failed on $name: $(head -c 300 "$scratch/err")" >&2
                    status=1
                fi
                continue
            fi
            times[$tool]+="$v "
            # After the last round, the trees must match.
            if [[ $work == x* && $r == $((rounds - 1)) ]]; then
                tally "$scratch/out-$tool" >"$scratch/tally-$tool"
            fi
        done
    done
    local line="| $name |" best="" bestp="" ours_m=""
    for tool in "${tools[@]}"; do
        if [[ -z ${times[$tool]:-} ]]; then
            line+=" - |"
            continue
        fi
        v=$(tr ' ' '\n' <<<"${times[$tool]}" | grep . | median)
        line+=" $(secs "$v") |"
        if [[ $tool == ours ]]; then
            ours_m=$v
        elif [[ -z $best || $v -lt $best ]]; then
            best=$v bestp=$tool
        fi
        if [[ $work == x* && $tool != ours && -e $scratch/tally-ours ]] &&
            ! cmp -s "$scratch/tally-ours" "$scratch/tally-$tool"; then
            echo "zip_speed_bench: $name: ours gave $(cat "$scratch/tally-ours"), $tool $(cat "$scratch/tally-$tool")" >&2
            status=1
        fi
    done
    rm -f "$scratch"/tally-*
    if [[ -n $best && -n $ours_m ]]; then
        line+=" $bestp | $(awk -v o="$ours_m" -v b="$best" 'BEGIN { printf "%.2f", o / b }') |"
    else
        line+=" - | - |"
    fi
    echo "$line"
}

row "list 100,000 entries" l tiny.zip
row "list the tree" l tree.zip
row "extract the tree" x tree.zip
row "extract the large file" x large.zip
row "extract 100,000 tiny files" x tiny.zip
row "test the tree" t tree.zip
row "test the large file" t large.zip
row "extract the tree, AES-256" xp tree-aes.zip
row "extract the large file, AES-256" xp large-aes.zip
echo
echo "seconds, median of $rounds rounds, $(nproc) cores; output under ${SCRATCH:-/dev/shm}"
exit $status
