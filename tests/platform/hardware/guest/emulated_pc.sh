#!/usr/bin/env bash
# Boots an emulated PC (QEMU q35, TCG, the given firmware) with the tools,
# the deliverables and the hardware library of one build (64- or 32-bit) in
# an initramfs, runs every check in one guest script and judges the serial
# console.
#   emulated_pc.sh kernel BUILD_DIR      fetch the guest kernel (test fixture)
#   emulated_pc.sh FIRMWARE BUILD_DIR GUEST_CHECK TABLE_AML
# FIRMWARE:
#   seabios, ovmf   the firmware on the tables the emulator builds; TABLE_AML
#                   is an extra SSDT holding the mailbox's Name object
#   seabios-dsdt    SeaBIOS building its own tables (the emulator's are off)
#                   around TABLE_AML as the DSDT, which holds the mailbox's
#                   Name object where the libraries look for it
# Exit 0 passed, 1 failed, 77 skipped (no emulator, firmware or kernel).
set -uo pipefail
firmware=$1 build=$2
work=$build/emulated-pc
mkdir -p "$work"

skip() { echo "SKIP: $*"; exit 77; }

# The guest kernel: linux-image-amd64's kernel, unpacked, never installed.
# A failed download is no failure here: the boots then skip.
if [ "$firmware" = kernel ]; then
    ls "$work"/kernel/boot/vmlinuz-* >/dev/null 2>&1 && { echo "guest kernel present"; exit 0; }
    package=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-/{print $2; exit}')
    [ -n "$package" ] || { echo "NOTE: no linux-image-amd64 known to apt"; exit 0; }
    cd "$work" && rm -rf kernel linux-image-*.deb
    if apt-get download -q "$package" >/dev/null 2>&1 && dpkg-deb -x linux-image-*.deb kernel; then
        echo "guest kernel: $package"
    else
        echo "NOTE: apt-get download $package failed"; rm -rf kernel
    fi
    rm -f linux-image-*.deb
    exit 0
fi
guest_check=$3 table_aml=$4

qemu=$(command -v qemu-system-x86_64) || skip "qemu-system-x86_64 not installed (Debian package qemu-system-x86)"
command -v busybox >/dev/null && [ -x /bin/busybox ] || skip "busybox-static not installed"
machine=q35 ramb_in=ssdt
case $firmware in
seabios|seabios-dsdt)
         bios=/usr/share/seabios/bios-256k.bin; [ -f "$bios" ] || skip "SeaBIOS not installed (package seabios)"
         firmware_args=(-bios "$bios")
         [ "$firmware" = seabios-dsdt ] && machine=q35,acpi=off ramb_in=dsdt ;;
ovmf)    code=/usr/share/OVMF/OVMF_CODE_4M.fd; vars=/usr/share/OVMF/OVMF_VARS_4M.fd
         [ -f "$code" ] && [ -f "$vars" ] || skip "OVMF not installed (package ovmf)"
         cp "$vars" "$work/ovmf-vars.fd"
         firmware_args=(-drive "if=pflash,format=raw,unit=0,readonly=on,file=$code"
                        -drive "if=pflash,format=raw,unit=1,file=$work/ovmf-vars.fd") ;;
*) echo "unknown firmware $firmware"; exit 2 ;;
esac

kernel=$(ls "$work"/kernel/boot/vmlinuz-* 2>/dev/null | head -1)
[ -n "$kernel" ] || skip "no guest kernel: the download of linux-image-amd64's kernel failed (see hardware_emulated_pc_kernel)"
msr_ko=$(find "$work"/kernel/lib/modules -name msr.ko | head -1)

# The initramfs, one per firmware run (the two runs may go side by side).
root=$work/root-$firmware
rm -rf "$root" && mkdir -p "$root"/{bin,lib,opt/sb/hardware,proc,sys,dev,tmp}
cp /bin/busybox "$root/bin/busybox"
cp "$build/tools/boardctl/boardctl" "$guest_check" "$build/plugin/libsetupbridge32.so" "$build/platform/libQELMA.so" \
   "$build/platform/libkernel32.so" "$build/platform/nexd/libNEXD.so" "$root/opt/sb/"
mv "$root/opt/sb/$(basename "$guest_check")" "$root/opt/sb/guest_check"
# The firmware update tool and library are 64-bit only: a 32-bit build has none.
[ -x "$build/tools/fwflash/fwflash" ] && cp "$build/tools/fwflash/fwflash" "$build/fwupdate/libfwflash64.so" "$root/opt/sb/"
cp "$build/hardware/libNEXD.so" "$build/hardware/libkernel32.so" "$root/opt/sb/hardware/"
echo "RAMB_IN=$ramb_in" > "$root/opt/sb/guest.env"
[ -n "$msr_ko" ] && cp "$msr_ko" "$root/lib/msr.ko"
# The C and C++ libraries every binary needs, at the paths the loader knows.
for f in "$root"/opt/sb/boardctl "$root"/opt/sb/guest_check "$root"/opt/sb/fw* "$root"/opt/sb/*.so "$root"/opt/sb/hardware/*.so; do
    ldd "$f" 2>/dev/null | grep -o '/[^ ]*' 
done | sort -u | while read -r lib; do
    case $lib in "$root"/*|"$build"/*) continue ;; esac
    mkdir -p "$root$(dirname "$lib")" && cp -L "$lib" "$root$lib"
done
cat > "$root/init" <<'INIT'
#!/bin/busybox sh
/bin/busybox --install -s /bin
mount -t proc proc /proc; mount -t sysfs sys /sys; mount -t devtmpfs dev /dev
[ -f /lib/msr.ko ] && insmod /lib/msr.ko
echo 4 > /proc/sys/vm/nr_hugepages
export PATH=/bin:/opt/sb LD_LIBRARY_PATH=/opt/sb NEXD_HARDWARE_DIR=/opt/sb/hardware HOME=/tmp
export BOARDCTL_PLUGIN=/opt/sb/libsetupbridge32.so FWFLASH64_LIBRARY=/opt/sb/libfwflash64.so
cd /opt/sb
. ./guest.env
# The ELF class byte: 1 for 32-bit programs, 2 for 64-bit ones.
class=$(head -c 5 ./boardctl | tail -c 1 | od -An -tu1 | tr -d ' ')
# On a line of its own: the firmware leaves the console's line unfinished.
echo; echo "=== $([ "$class" = 1 ] && echo 32 || echo 64)-bit tools, RAMB in the $RAMB_IN"
for mode in writes refused; do
    flag=; [ $mode = writes ] && flag=--hardware-writes
    export NEXD_HARDWARE_LOG=/tmp/$mode.log
    echo "=== $mode"
    if [ $mode = writes ]; then export NEXD_HARDWARE_WRITES=1; else unset NEXD_HARDWARE_WRITES; fi
    LD_LIBRARY_PATH=/opt/sb/hardware:/opt/sb timeout 60 ./guest_check $mode $RAMB_IN
    unset NEXD_HARDWARE_WRITES
    # list reads every item in one process; get reads them one by one.
    timeout 90 ./boardctl --hardware $flag list --json > /tmp/list.json 2>/tmp/list.err; rc=$?
    ids=$(tr ',' '\n' < /tmp/list.json | sed -n 's/.*"id": *"\{0,1\}\(0x[0-9A-Fa-f]*\|[0-9]*\)"\{0,1\}.*/\1/p')
    unset_count=$(grep -o STS_UNSET /tmp/list.json | wc -l)
    echo "GUEST-CHECK boardctl-list $([ $rc -lt 124 ] && [ -n "$ids" ] && [ $unset_count = 0 ] && echo ok || echo FAIL) exit $rc, $(echo $ids | wc -w) items, $unset_count sentinels"
    bad=0; n=0; t0=$(cut -d. -f1 /proc/uptime)
    # Every item in the run with writes; a few in the refused run.
    some=$ids; [ $mode = refused ] && some=$(echo $ids | cut -d' ' -f1-3)
    for id in $some; do
        n=$((n+1))
        out=$(timeout 20 ./boardctl --hardware $flag get $id 2>&1); rc=$?
        case $rc in 0|1) ;; *) bad=$((bad+1)); echo "GUEST-NOTE get $id exit $rc: $(echo $out | head -c 200)";; esac
        echo "$out" | grep -q STS_UNSET && { bad=$((bad+1)); echo "GUEST-NOTE get $id answered the sentinel"; }
    done
    echo "GUEST-CHECK boardctl-get $([ $bad = 0 ] && [ $n -gt 0 ] && echo ok || echo FAIL) $n items, $bad without a status, $(( $(cut -d. -f1 /proc/uptime) - t0 )) s"
    # The emulated PC has no Super I/O chip: its ports float (all ones), so no
    # chip is identified and every reading is N/A, with the reason. Without
    # writes the chip cannot even be asked.
    timeout 60 ./boardctl --hardware $flag sensors > /tmp/sensors.out 2>/tmp/sensors.err; rc=$?
    readings=$(sed '1,2d' /tmp/sensors.out | grep -c ':'); na=$(grep -c ': *N/A$' /tmp/sensors.out)
    why="no Super I/O chip answers"; [ $mode = refused ] && why="port writes are refused"
    ok=FAIL; [ $rc = 1 ] && [ $readings -gt 0 ] && [ $na = $readings ] && grep -q "$why" /tmp/sensors.err && ok=ok
    echo "GUEST-CHECK sensors $ok exit $rc, $na of $readings readings N/A: $(grep -o 'no readings.*' /tmp/sensors.err | head -c 160)"
    [ $ok = ok ] || sed 's/^/GUEST-NOTE sensors: /' /tmp/sensors.out /tmp/sensors.err | head -12
    # fwflash: info tells the library's facts, check refuses a file that is
    # no capsule; neither writes a port or an MSR. Read-write mappings and the
    # CMOS index selection (port 0x70) of a CMOS read are logged too when
    # writes are allowed, and are no writes to a device.
    writes() { cat "$NEXD_HARDWARE_LOG" 2>/dev/null | grep ' port \| msr ' | grep -v ' port 0x0070 width 1 '; }
    logged() { writes | wc -l; }
    before=$(logged)
    if [ -x ./fwflash ]; then
    timeout 60 ./fwflash --hardware $flag info > /tmp/info.out 2>&1; rc=$?
    echo "GUEST-CHECK fwflash-info $([ $rc -lt 124 ] && [ "$(logged)" = "$before" ] && echo ok || echo FAIL) exit $rc, no write logged: $(tail -1 /tmp/info.out | head -c 200)"
    [ "$(logged)" = "$before" ] || writes | tail -n +$((before+1)) | head -8 | sed 's/^/GUEST-NOTE fwflash wrote: /'
    head -c 16 /dev/urandom > /tmp/x.cap
    timeout 60 ./fwflash --hardware $flag check /tmp/x.cap > /tmp/check.out 2>&1; rc=$?
    echo "GUEST-CHECK fwflash-check $([ $rc -ne 0 ] && [ $rc -lt 124 ] && [ "$(logged)" = "$before" ] && echo ok || echo FAIL) exit $rc, no write logged: $(tail -1 /tmp/check.out | head -c 200)"
    fi
    if [ $mode = refused ]; then
        echo "GUEST-CHECK refused-log-empty $([ ! -s /tmp/refused.log ] && echo ok || echo FAIL) $(wc -c < /tmp/refused.log 2>/dev/null)"
    fi
done
echo GUEST-DONE
poweroff -f
INIT
chmod +x "$root/init"
(cd "$root" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) > "$work/initrd-$firmware.gz"

console=$work/console-$firmware.log
echo "booting q35 with $firmware under TCG"
start=$(date +%s)
timeout 170 "$qemu" -machine "$machine" -accel tcg -cpu max -m 256M -smp 1 -nographic -no-reboot -nodefaults \
    -serial "file:$console" "${firmware_args[@]}" -acpitable "file=$table_aml" \
    -kernel "$kernel" -initrd "$work/initrd-$firmware.gz" \
    -append "console=ttyS0 iomem=relaxed quiet panic=-1" </dev/null >"$work/qemu-$firmware.out" 2>&1
rc=$?
echo "emulator finished after $(( $(date +%s) - start )) s (exit $rc)"
if ! grep -q "GUEST-CHECK" "$console" 2>/dev/null; then
    tail -20 "$console" 2>/dev/null; cat "$work/qemu-$firmware.out"
    grep -qi "could not\|failed to initialize\|not supported" "$work/qemu-$firmware.out" && skip "the emulator cannot start here"
    echo "FAIL: the guest never ran its checks"; exit 1
fi
grep -E "^(GUEST-|===)" "$console" | tr -d '\r'
grep -q "GUEST-DONE" "$console" || { echo "FAIL: the guest did not finish"; exit 1; }
if grep -q "GUEST-CHECK [^ ]* FAIL" "$console"; then echo "FAIL: $(grep -c 'GUEST-CHECK [^ ]* FAIL' "$console") checks failed"; exit 1; fi
echo "PASS: $(grep -c 'GUEST-CHECK [^ ]* ok' "$console") checks on $firmware"
