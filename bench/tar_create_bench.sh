#!/usr/bin/env bash
# Times the creation of a .tar.gz and a .tar.bz2 by kestrafil-cli next to GNU tar (-czf, -cjf)
# and bsdtar (-czf), in one paired run over a many-file tree and over one large file, best of N,
# and prints time and size ratios ours/peer. Exits with status 1 when a tool fails or when an
# archive of ours does not list the same files as the peer's. See bench/README.md.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
repo=$(dirname "$here")
cli=${KESTRAFIL_CLI:-$repo/build/src/kestrafil-cli}
scratch=${SCRATCH:-/dev/shm}/kestrafil-tar-bench-$$
runs=${RUNS:-3}
small_files=${SMALL_FILES:-5000}
large_mb=${LARGE_MB:-100}

die() { echo "tar_create_bench: $*" >&2; exit 2; }
[[ -x $cli ]] || die "$cli not found: build the kestrafil-cli target or set KESTRAFIL_CLI"
for tool in tar bsdtar python3; do command -v "$tool" >/dev/null || die "$tool not found"; done
trap 'rm -rf "$scratch"' EXIT
mkdir -p "$scratch/src/many" "$scratch/src/large" "$scratch/out"

python3 - "$scratch/src" "$small_files" "$large_mb" <<'PY'
import os, random, sys
root, n, mb = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
rnd = random.Random(7)
words = [bytes(rnd.choice(b"abcdefghij klmnop\n") for _ in range(rnd.randint(3, 12))) for _ in range(500)]
for i in range(n):
    d = os.path.join(root, "many", "d%02d" % (i % 50))
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, "f%05d.txt" % i), "wb") as f:
        f.write(b" ".join(rnd.choice(words) for _ in range(rnd.randint(10, 800))))
with open(os.path.join(root, "large", "big.bin"), "wb") as f:
    for _ in range(mb):
        f.write(b"".join(rnd.choice(words) for _ in range(20000))[: 1 << 20])
PY

best() { # best wall time of $runs runs of the command, in seconds
    local b=999999 t s e
    for _ in $(seq "$runs"); do
        rm -f "$out"
        s=$(date +%s.%N); "$@" >/dev/null 2>&1 || die "failed: $*"; e=$(date +%s.%N)
        t=$(awk -v s="$s" -v e="$e" 'BEGIN { printf "%.6f", e - s }')
        b=$(awk -v t="$t" -v b="$b" 'BEGIN { print (t < b) ? t : b }')
    done
    echo "$b"
}

status=0
cd "$scratch/src"
for set in many large; do
    for kind in gz bz2; do
        out=$scratch/out/ours.tar.$kind
        ours=$(best "$cli" a -q "$out" "$set"); ours_size=$(stat -c %s "$out")
        ours_list=$(tar -tf "$out" | grep -v '/$' | sort)
        flag=$([[ $kind == gz ]] && echo z || echo j)
        peers=("tar -c${flag}f" ); [[ $kind == gz ]] && peers+=("bsdtar -czf")
        for peer in "${peers[@]}"; do
            out=$scratch/out/peer.tar.$kind
            # shellcheck disable=SC2086
            t=$(best $peer "$out" "$set"); size=$(stat -c %s "$out")
            [[ $(tar -tf "$out" | grep -v '/$' | sort) == "$ours_list" ]] || { echo "$set $kind: file lists differ from $peer"; status=1; }
            printf '%-6s %-4s ours %7.3fs %11d B | %-12s %7.3fs %11d B | time %.2f size %.4f\n' \
                "$set" "$kind" "$ours" "$ours_size" "$peer" "$t" "$size" \
                "$(awk -v a="$ours" -v b="$t" 'BEGIN { print a / b }')" \
                "$(awk -v a="$ours_size" -v b="$size" 'BEGIN { print a / b }')"
        done
    done
done
exit $status
