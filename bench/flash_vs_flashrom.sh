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
# leaves its peak resident size (KiB) in $work/rss and its processor time
# (user and system, microseconds, with the tiny wrappers') in $work/cpu.
# The processor time of a shell's children, in microseconds, from the output
# of the times builtin (which has the millisecond precision /usr/bin/time
# lacks) on stdin.
children_cpu_us() {
    awk 'NR == 2 {
        total = 0
        for (f = 1; f <= 2; ++f) { split($f, t, /[ms]/); total += t[1] * 60 + t[2] }
        printf "%d\n", total * 1000000 }'
}
timed() {
    local start end cpu_before
    times >"$work/times"
    cpu_before=$(children_cpu_us <"$work/times")
    start=$(now_us)
    /usr/bin/time -f %M -o "$work/rss" taskset -c "$cpus" "$@" >"$work/out" 2>&1 || {
        echo "failed: $*" >&2
        cat "$work/out" >&2
        exit 1
    }
    end=$(now_us)
    times >"$work/times"
    echo $(($(children_cpu_us <"$work/times") - cpu_before)) >"$work/cpu"
    echo $((end - start))
}
median() { sort -n | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : int((v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }

ours=() theirs=() checks=() identical=() rss=()
ours_cpu=() theirs_cpu=() checks_cpu=() identical_cpu=()
for round in $(seq "$rounds"); do
    board=$work/board$round
    "$vboard" --board "$board" create >/dev/null
    checks+=("$(timed "$fwflash" --board "$board" check "$work/new.cap")")
    checks_cpu+=("$(cat "$work/cpu")")
    ours+=("$(timed "$fwflash" --board "$board" update "$work/new.cap")")
    ours_cpu+=("$(cat "$work/cpu")")
    rss+=("$(cat "$work/rss")")
    rm -rf "$board"
    "$vboard" --board "$board" create >/dev/null
    identical+=("$(timed "$fwflash" --board "$board" update "$work/same.cap")")
    identical_cpu+=("$(cat "$work/cpu")")
    rm -rf "$board"

    head -c 16777216 /dev/zero | tr '\0' '\377' >"$work/chip.bin"
    theirs+=("$(timed flashrom -p "dummy:emulate=W25Q128FV,image=$work/chip.bin" -w "$work/new.img")")
    theirs_cpu+=("$(cat "$work/cpu")")
    cmp -s "$work/chip.bin" "$work/new.img" || { echo "flashrom did not write the image" >&2; exit 1; }
done

ours_us=$(printf '%s\n' "${ours[@]}" | median)
theirs_us=$(printf '%s\n' "${theirs[@]}" | median)
check_us=$(printf '%s\n' "${checks[@]}" | median)
identical_us=$(printf '%s\n' "${identical[@]}" | median)
rss_kib=$(printf '%s\n' "${rss[@]}" | median)
ours_cpu_us=$(printf '%s\n' "${ours_cpu[@]}" | median)
theirs_cpu_us=$(printf '%s\n' "${theirs_cpu[@]}" | median)
check_cpu_us=$(printf '%s\n' "${checks_cpu[@]}" | median)
identical_cpu_us=$(printf '%s\n' "${identical_cpu[@]}" | median)
# Wall time is what the targets are about; the processor time beside it
# shows how much of the wall time went waiting for a core or the disk.
awk -v o="$ours_us" -v t="$theirs_us" -v c="$check_us" -v i="$identical_us" -v r="$rss_kib" -v cap="$capsule_bytes" -v n="$rounds" \
    -v oc="$ours_cpu_us" -v tc="$theirs_cpu_us" -v cc="$check_cpu_us" -v ic="$identical_cpu_us" -v cpus="$cpus" 'BEGIN {
    printf "medians of %d rounds, whole processes on core(s) %s          wall    processor\n", n, cpus
    printf "  fwflash update, every region changed  %8.1f ms  %8.1f ms\n", o / 1000, oc / 1000
    printf "  flashrom -w, W25Q128FV emulated        %8.1f ms  %8.1f ms\n", t / 1000, tc / 1000
    printf "  ratio fwflash / flashrom               %8.3f     %8.3f    (target at most 0.05)\n", o / t, tc ? oc / tc : 0
    printf "  fwflash check                          %8.1f ms  %8.1f ms (target at most 30)\n", c / 1000, cc / 1000
    printf "  fwflash update, identical capsule      %8.1f ms  %8.1f ms (target at most 30)\n", i / 1000, ic / 1000
    printf "  peak memory of the update              %8.1f MiB = %.2f x the capsule (target at most 2)\n", r / 1024, r * 1024 / cap
}'
