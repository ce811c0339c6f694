# Shared by the paired benches (sourced). Each case runs its commands in turns within one round,
# ours and the peers alternating, for $RUNS rounds; the figure is each command's median, so load
# that comes and goes falls on every tool alike. Peak memory comes from GNU time in one more run.
# shellcheck shell=bash

here=$(cd "$(dirname "${BASH_SOURCE[1]}")" && pwd)
repo=$(dirname "$here")
cli=${KESTRAFIL_CLI:-$repo/build-rel/src/kestrafil-cli}
[[ -x $cli ]] || cli=$repo/build/src/kestrafil-cli
runs=${RUNS:-5}
scratch=${SCRATCH:-/dev/shm}/kestrafil-bench-$$
failed=0

die() { echo "bench: $*" >&2; exit 2; }
need() { for t in "$@"; do command -v "$t" >/dev/null || die "$t not found"; done; }
[[ -x $cli ]] || die "kestrafil-cli not found: build it (see bench/README.md) or set KESTRAFIL_CLI"
[[ -x /usr/bin/time ]] || die "/usr/bin/time (GNU time) not found"
mkdir -p "$scratch"
trap 'rm -rf "$scratch"' EXIT

# Files and bytes under a folder, to check that every tool wrote the same.
tally() { find "$1" -type f -printf '%s\n' | awk '{n++; s+=$1} END {printf "%d files %d bytes", n, s}'; }

# One timed run of a command string in a fresh, empty $scratch/out (its working folder); prints
# microseconds. A failing command is reported and marks the whole run as failed.
once() {
    rm -rf "$scratch/out" && mkdir -p "$scratch/out"
    local t0 t1
    t0=$(date +%s%N)
    if ! (cd "$scratch/out" && eval "$1") >/dev/null 2>"$scratch/err"; then
        echo "bench: failed: $1 ($(head -c 300 "$scratch/err"))" >&2
        failed=1
    fi
    t1=$(date +%s%N)
    echo $(((t1 - t0) / 1000))
}

# Peak resident memory (KiB) of one run.
peak() {
    rm -rf "$scratch/out" && mkdir -p "$scratch/out"
    (cd "$scratch/out" && eval "/usr/bin/time -f %M -o $scratch/mem $1") >/dev/null 2>&1 || true
    tail -n1 "$scratch/mem"
}

# Four decimals: some rows take a few milliseconds, and the ratio is taken from these figures.
median() { sort -n | awk '{a[NR] = $1} END {m = (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2; printf "%.4f", m / 1e6}'; }

# paired CASE CHECK "OURS" "PEER1 NAME|CMD" ... : ours first, then each peer, $runs rounds.
# CHECK=1 compares the files written by ours with the first peer's. Prints one row: the median
# seconds of each, ours over the fastest peer, and the peak memory of ours and of the fastest peer.
header() { printf '%-30s %9s  %-34s %7s %10s %10s\n' case ours "peers (median s)" ratio "ours KiB" "peer KiB"; }
paired() {
    local name=$1 check=$2 ours=$3
    shift 3
    local -a names=() cmds=()
    local p
    for p in "$@"; do names+=("${p%%|*}"); cmds+=("${p#*|}"); done
    local -a times=()
    local r i
    for ((r = 0; r < runs; r++)); do
        times[0]+="$(once "$ours") "
        if ((r == 0 && check)); then local mine; mine=$(tally "$scratch/out"); fi
        for i in "${!cmds[@]}"; do
            times[i + 1]+="$(once "${cmds[i]}") "
            if ((r == 0 && check && i == 0)); then
                local theirs; theirs=$(tally "$scratch/out")
                [[ $mine == "$theirs" ]] || { echo "bench: $name: ours wrote $mine, ${names[0]} $theirs" >&2; failed=1; }
            fi
        done
    done
    local o best="" bi=0 peers=""
    o=$(tr ' ' '\n' <<<"${times[0]}" | grep . | median)
    for i in "${!cmds[@]}"; do
        local m; m=$(tr ' ' '\n' <<<"${times[i + 1]}" | grep . | median)
        peers+="${names[i]} $m  "
        if [[ -z $best ]] || awk -v a="$m" -v b="$best" 'BEGIN { exit !(a < b) }'; then best=$m; bi=$i; fi
    done
    local ratio; ratio=$(awk -v o="$o" -v b="$best" 'BEGIN { printf "%.2f", (b > 0) ? o / b : 0 }')
    printf '%-30s %9s  %-34s %7s %10s %10s\n' "$name" "$o" "$peers" "$ratio" "$(peak "$ours")" "$(peak "${cmds[bi]}")"
}

footer() {
    echo "median of $runs paired rounds in seconds; ratio = ours / fastest peer (target <= 1.00); memory = peak RSS"
    exit $failed
}
