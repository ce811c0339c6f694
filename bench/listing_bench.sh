#!/usr/bin/env bash
# Times `kestrafil-cli l` against `unzip -l` and `7z l` on ZIPs of 100,000 and 1,000,000 small
# entries, and compares peak memory. The archives are made once and kept in bench/out/.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cli=${KESTRAFIL_CLI:-$repo/build/src/kestrafil-cli}
runs=${RUNS:-3}
out=$here/out

die() { echo "listing_bench: $*" >&2; exit 2; }
[[ -x $cli ]] || die "$cli not found: build the kestrafil-cli target or set KESTRAFIL_CLI"
for tool in unzip 7z python3; do command -v "$tool" >/dev/null || die "$tool not found"; done

sizes=(100k 1M)
declare -A count=([100k]=100000 [1M]=1000000)
mkdir -p "$out"
for s in "${sizes[@]}"; do
    zip=$out/entries-$s.zip
    if [[ ! -s $zip ]]; then
        echo "making $zip ..." >&2
        python3 "$here/tools/make_zip.py" "$zip.part" "${count[$s]}"
        mv "$zip.part" "$zip"
    fi
    # A listing that stops early would time well; check the count before timing anything.
    listed=$("$cli" l --tsv "$zip" | awk -F'\t' '$1 == "S" { print $2 }')
    [[ $listed == "${count[$s]}" ]] || die "kestrafil-cli listed '$listed' of ${count[$s]} entries in $zip"
done

# Runs a command with TZ unset or set to $1 and discards its output.
run_tz() {
    local tz=$1
    shift
    if [[ $tz == unset ]]; then env -u TZ "$@" >/dev/null 2>&1; else env TZ="$tz" "$@" >/dev/null 2>&1; fi
}

# Best wall time of $runs runs, in milliseconds.
best_ms() {
    local tz=$1 best="" t0 t1 ms i
    shift
    for ((i = 0; i < runs; i++)); do
        t0=$(date +%s%N)
        run_tz "$tz" "$@" || die "failed: $*"
        t1=$(date +%s%N)
        ms=$(((t1 - t0) / 1000))
        if [[ -z $best || $ms -lt $best ]]; then best=$ms; fi
    done
    awk -v us="$best" 'BEGIN { printf "%.1f", us / 1000 }'
}

# Peak resident set in KiB: GNU time's %M, else the highest VmHWM read from /proc while it runs.
if [[ -x /usr/bin/time ]]; then
    mem_method="/usr/bin/time -f %M"
    peak_kib() {
        local f
        f=$(mktemp)
        /usr/bin/time -f %M -o "$f" "$@" >/dev/null 2>&1 || die "failed: $*"
        tail -n 1 "$f"
        rm -f "$f"
    }
else
    mem_method="VmHWM polled from /proc/<pid>/status"
    peak_kib() {
        local pid hwm=0 v
        "$@" >/dev/null 2>&1 &
        pid=$!
        while v=$(awk '/^VmHWM:/ { print $2 }' "/proc/$pid/status" 2>/dev/null) && [[ -n $v ]]; do
            hwm=$v
            sleep 0.005
        done
        wait "$pid" || die "failed: $*"
        echo "$hwm"
    }
fi

declare -A peak
printf '%-6s %-6s %10s %10s %10s %12s\n' archive TZ "ours ms" "unzip ms" "7z ms" "ours/faster"
for s in "${sizes[@]}"; do
    zip=$out/entries-$s.zip
    for tz in unset UTC; do
        ours=$(best_ms "$tz" "$cli" l "$zip")
        uz=$(best_ms "$tz" unzip -l "$zip")
        sz=$(best_ms "$tz" 7z l "$zip")
        awk -v a="$s" -v t="$tz" -v o="$ours" -v u="$uz" -v z="$sz" 'BEGIN {
            f = u < z ? u : z
            printf "%-6s %-6s %10.1f %10.1f %10.1f %11.2fx\n", a, t, o, u, z, o / f }'
    done
    peak[ours-$s]=$(peak_kib "$cli" l "$zip")
    peak[unzip-$s]=$(peak_kib unzip -l "$zip")
    peak[7z-$s]=$(peak_kib 7z l "$zip")
done

echo
echo "peak memory (KiB, $mem_method)"
printf '%-6s %10s %10s %10s\n' archive ours unzip 7z
for s in "${sizes[@]}"; do
    printf '%-6s %10s %10s %10s\n' "$s" "${peak[ours-$s]}" "${peak[unzip-$s]}" "${peak[7z-$s]}"
done
awk -v a="${peak[ours-100k]}" -v b="${peak[ours-1M]}" \
    'BEGIN { printf "ours 1M/100k: %.2fx (%+d KiB)\n", b / a, b - a }'
