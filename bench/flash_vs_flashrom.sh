#!/usr/bin/env bash
# The virtual board's full firmware update beside flashrom's full write of the
# same 16 MiB onto its emulated W25Q128FV, whole processes, in one run:
#   bench/flash_vs_flashrom.sh [ROUNDS]
# Each round takes a fresh board (vboard create) for `fwflash update` of a
# capsule that differs in every region, and a fresh erased chip file for
# `flashrom -p dummy:emulate=W25Q128FV,image=CHIP -w IMAGE`. Also times
# `fwflash check` and an update with a capsule identical to the installed
# image, and the peak memory of the full update. Prints the medians and the
# ratios. BUILD (default build/linux) names the build; BENCH_CPUS (default 0)
# the cores both run on.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=${1:-5}
build=${BUILD:-build/linux}
cpus=${BENCH_CPUS:-0}
vboard=$build/tools/vboard/vboard
fwflash=$build/tools/fwflash/fwflash
for tool in "$vboard" "$fwflash"; do
    [ -x "$tool" ] || { echo "missing $tool: build the linux preset first" >&2; exit 3; }
done
if ! command -v flashrom >/dev/null; then
    sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get install -y -qq --no-install-recommends flashrom >/dev/null
fi
command -v /usr/bin/time >/dev/null || { echo "needs /usr/bin/time (package time)" >&2; exit 3; }

work=$(mktemp -d /tmp/flash-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The capsules: every region changed, and the installed image itself.
"$vboard" --board "$work/template" create >/dev/null
"$vboard" --board "$work/template" image --from default --change-all "$work/new.img" >/dev/null
"$vboard" capsule --from "$work/new.img" "$work/new.cap" >/dev/null
"$vboard" --board "$work/template" capsule --from installed "$work/same.cap" >/dev/null
capsule_bytes=$(stat -c %s "$work/new.cap")

now_us() { echo "${EPOCHREALTIME/./}"; }
# Runs a command on the bench cores; prints its wall time in microseconds and
# leaves its peak resident size (KiB) in $work/rss.
timed() {
    local start end
    start=$(now_us)
    /usr/bin/time -f %M -o "$work/rss" taskset -c "$cpus" "$@" >"$work/out" 2>&1 || {
        echo "failed: $*" >&2
        cat "$work/out" >&2
        exit 1
    }
    end=$(now_us)
    echo $((end - start))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

ours=() theirs=() checks=() identical=() rss=()
for round in $(seq "$rounds"); do
    board=$work/board$round
    "$vboard" --board "$board" create >/dev/null
    checks+=("$(timed "$fwflash" --board "$board" check "$work/new.cap")")
    ours+=("$(timed "$fwflash" --board "$board" update "$work/new.cap")")
    rss+=("$(cat "$work/rss")")
    rm -rf "$board"
    "$vboard" --board "$board" create >/dev/null
    identical+=("$(timed "$fwflash" --board "$board" update "$work/same.cap")")
    rm -rf "$board"

    head -c 16777216 /dev/zero | tr '\0' '\377' >"$work/chip.bin"
    theirs+=("$(timed flashrom -p "dummy:emulate=W25Q128FV,image=$work/chip.bin" -w "$work/new.img")")
    cmp -s "$work/chip.bin" "$work/new.img" || { echo "flashrom did not write the image" >&2; exit 1; }
done

ours_us=$(printf '%s\n' "${ours[@]}" | median)
theirs_us=$(printf '%s\n' "${theirs[@]}" | median)
check_us=$(printf '%s\n' "${checks[@]}" | median)
identical_us=$(printf '%s\n' "${identical[@]}" | median)
rss_kib=$(printf '%s\n' "${rss[@]}" | median)
awk -v o="$ours_us" -v t="$theirs_us" -v c="$check_us" -v i="$identical_us" -v r="$rss_kib" -v cap="$capsule_bytes" -v n="$rounds" 'BEGIN {
    printf "medians of %d rounds, whole processes\n", n
    printf "  fwflash update, every region changed  %8.1f ms\n", o / 1000
    printf "  flashrom -w, W25Q128FV emulated        %8.1f ms\n", t / 1000
    printf "  ratio fwflash / flashrom               %8.3f (target at most 0.05)\n", o / t
    printf "  fwflash check                          %8.1f ms (target at most 30)\n", c / 1000
    printf "  fwflash update, identical capsule      %8.1f ms (target at most 30)\n", i / 1000
    printf "  peak memory of the update              %8.1f MiB = %.2f x the capsule (target at most 2)\n", r / 1024, r * 1024 / cap
}'
