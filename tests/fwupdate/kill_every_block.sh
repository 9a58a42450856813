#!/bin/sh
# Kills `fwflash update` at every block write of a full update (2772 by
# default, or the block numbers given), and checks each time that `fwflash
# info` reports the interrupted update and that the next update leaves
# exactly the image an uninterrupted update leaves. A long run: not part of
# the test suite.
#   tests/fwupdate/kill_every_block.sh [BUILD_DIR] [BLOCK...]
set -eu
build=${1:-build/linux}
[ $# -gt 0 ] && shift
fwflash=$build/tests/fwupdate/fwflash_signal_hook
vboard=$build/tools/vboard/vboard
[ -x "$fwflash" ] && [ -x "$vboard" ] || { echo "build fwflash_signal_hook and vboard first (in $build)" >&2; exit 2; }
work=$(mktemp -d /tmp/fwflash-kill-every-XXXXXX)
trap 'rm -rf "$work"' EXIT

"$vboard" image --from default --change-all --seed 3 "$work/new.rom" >/dev/null
"$vboard" capsule --from "$work/new.rom" "$work/new.cap" >/dev/null
"$vboard" --board "$work/reference" create >/dev/null
"$fwflash" --board "$work/reference" --progress none update "$work/new.cap" >/dev/null
"$vboard" --board "$work/reference" image --from installed "$work/expected.rom" >/dev/null

blocks=${*:-$(seq 1 2772)}
failed=0
for n in $blocks; do
    board=$work/board-$n
    "$vboard" --board "$board" create >/dev/null
    status=0
    FWFLASH_TEST_SIGNAL_AT_WRITE="$n:9" "$fwflash" --board "$board" --progress none update "$work/new.cap" >/dev/null 2>&1 || status=$?
    info=0
    "$fwflash" --board "$board" info >/dev/null 2>&1 || info=$?
    if [ "$status" != 137 ] || [ "$info" != 5 ] \
        || ! "$fwflash" --board "$board" --progress none update "$work/new.cap" >/dev/null 2>&1 \
        || ! "$vboard" --board "$board" image --from installed "$work/after.rom" >/dev/null \
        || ! cmp -s "$work/after.rom" "$work/expected.rom"; then
        echo "block $n: killed run exit $status, info exit $info, not recovered" >&2
        failed=$((failed + 1))
    fi
    rm -rf "$board"
done
echo "kill at every listed block: $failed not recovered"
[ "$failed" = 0 ]
