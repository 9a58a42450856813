#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets whose inputs have a layout
(see the comment at the top of each target): fuzz/make_seeds.py [target...]."""
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))


def u8(v): return struct.pack('<B', v & 0xFF)
def u16(v): return struct.pack('<H', v & 0xFFFF)
def u32(v): return struct.pack('<I', v & 0xFFFFFFFF)


def write(target, name, data):
    d = os.path.join(HERE, 'corpus', target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), 'wb') as f:
        f.write(data)


# ---- acpi ----
RSDT, FADT, HPET, DSDT = 0x7FEF8000, 0x7FEF0100, 0x7FEF0300, 0x7FEF1000


def chunk(base, size, offset, data):
    return u32(base) + u32(size) + u32(offset) + u16(len(data)) + data


def table(sig, length, body=b''):
    head = sig + u32(length) + b'\x01\x00' + b'ORVO  ' + b'KITE    ' + u32(1) + b'VBRD' + u32(1)
    return head + body


def name(n, value):
    return b'\x08' + n + b'\x0C' + u32(value)


def acpi_seed(options=0, service=b'', service_len=0, sig=0, bufsize=4096, rsdp_at=0x10410,
              fadt_sig=b'FACP', dsdt_names=None, dsdt_len=None, rsdt_length=None):
    names = dsdt_names if dsdt_names is not None else (
        name(b'RAMB', 0x7FE00000) + name(b'KVBR', 0x7FE10000) + name(b'KTSB', 0x7FE10100))
    body = b'\x10\x05\\_SB_' + names
    dsdt = table(b'DSDT', dsdt_len if dsdt_len is not None else 36 + len(body), body)
    fadt_body = u32(0) + u32(DSDT) + b'\x00' * 4 + u32(0xB2) + b'\x00' * 4 + u32(0x1800)
    fadt = table(fadt_sig, 244, fadt_body)
    rsdt = table(b'RSDT', rsdt_length if rsdt_length is not None else 44, u32(HPET) + u32(FADT))
    rsdp = b'RSD PTR ' + b'\x00' + b'ORVO  ' + b'\x00' + u32(RSDT)
    out = u8(options) + u32(service_len) + u16(len(service)) + service + u8(sig) + u16(bufsize)
    out += chunk(0xE0000, 0x20000, rsdp_at, rsdp)
    out += chunk(RSDT, 36 + 4 * 256, 0, rsdt)
    out += chunk(FADT, 0x1000, 0, fadt)
    out += chunk(HPET, 0x100, 0, table(b'HPET', 56))
    out += chunk(DSDT, 0x1000, 0, dsdt)
    out += chunk(0x7FE10000, 0x200, 0, bytes(range(64)))
    return out, fadt


def acpi():
    seed, fadt = acpi_seed()
    write('acpi', 'board', seed)
    write('acpi', 'fadt_without_signature', acpi_seed(fadt_sig=b'XXXX')[0])
    write('acpi', 'service', acpi_seed(options=1, service=fadt, service_len=len(fadt))[0])
    write('acpi', 'rsdp_at_area_end', acpi_seed(rsdp_at=0x20000 - 12)[0])
    write('acpi', 'name_cut_at_dsdt_end', acpi_seed(dsdt_names=b'\x08KVBR\x0C\x00\x00')[0])
    write('acpi', 'rsdt_short_length', acpi_seed(rsdt_length=3, sig=3, bufsize=2)[0])
    write('acpi', 'dsdt_huge_length', acpi_seed(dsdt_len=0xFFFFFFF0)[0])


# ---- capsule_checks ----
GUID = bytes([0x8B, 0xA6, 0x3C, 0x4A, 0x23, 0x77, 0xFB, 0x48, 0x80, 0x3D, 0x57, 0x8C, 0xC1, 0xFE, 0xC4, 0x4D])


def capsule_header(image_size=0x01001000, rom=0x1000):
    return GUID + u32(0x1000) + u32(0) + u32(image_size) + u16(rom) + u16(0)


def id_block(outdated=0, model=b'KITE-RACING-M410-MAXI-NET-R2', customer=b'ORVO', project=b'R3071'):
    b = bytearray(111)
    b[0:9] = b'$BOOTEFI$'
    b[11] = outdated
    b[14:14 + len(model)] = model
    b[74:74 + len(customer)] = customer
    b[106:106 + len(project)] = project
    return bytes(b)


def record(tag, data):
    pad = (-len(data)) % 4
    return tag + u32(len(data)) + data + b'\xFF' * pad


def area(sel, fresh, installed):
    return u8(sel) + (b'' if sel & 0x80 else u32(len(max(fresh, installed, key=len)) + 8)) + \
        u16(len(fresh)) + fresh + u16(len(installed)) + installed


def capsule_seed(flags=0, caller=0x0200, refuse=0xFF, verify=0, header=None, options=1, from_end=0x2000,
                 ident=None, rec=None, bsa=None, own=None):
    out = u32(flags) + u32(caller) + u8(refuse) + u8(verify) + (header if header is not None else capsule_header())
    ident = ident if ident is not None else id_block()
    out += u8(options) + u16(from_end - 1) + u8(len(ident)) + ident
    new_area = b'AREA' + u32(0) + record(b'SICF', b'new settings') + u32(0xFFFFFFFF)
    old_area = b'HEAD' + u32(1) + record(b'KEEP', b'abc') + record(b'SICF', b'old') + record(b'MORE', b'12345678') + u32(0xFFFFFFFF)
    out += rec if rec is not None else area(0x80, new_area, old_area)
    new_bsa = b'\xFF' * 16 + b'BSA_' + u32(8) + b'newdata!'
    old_bsa = b'\xFF' * 40 + b'BSA_' + u32(8) + b'olddata!'
    out += bsa if bsa is not None else area(0x80, new_bsa, old_bsa)
    if own is not None:
        out += u8(1) + u16(0x3000 - 1) + u8(len(own)) + own
    return out


def capsule_checks():
    write('capsule_checks', 'update_vendor_tool', capsule_seed())
    write('capsule_checks', 'validation_refused_load', capsule_seed(flags=0x80000000, caller=0x0101, refuse=1))
    write('capsule_checks', 'partial_strict_caller', capsule_seed(flags=0x100, caller=0x0300, verify=1))
    write('capsule_checks', 'rom_outside_capsule', capsule_seed(header=capsule_header(rom=0x1001)))
    write('capsule_checks', 'interrupted_own_block', capsule_seed(ident=b'', own=id_block()))
    write('capsule_checks', 'id_at_flash_end', capsule_seed(from_end=100, options=0, ident=id_block(outdated=1)))
    write('capsule_checks', 'small_areas', capsule_seed(
        rec=area(0, b'AREA' + u32(0) + record(b'SICF', b'x' * 20), b'HEAD' + u32(0) + record(b'KEEP', b'y' * 40)),
        bsa=area(0, b'BSA_' + u32(4) + b'abcd', b'BSA_' + u32(4) + b'wxyz')))
    write('capsule_checks', 'long_records', capsule_seed(
        rec=area(0x80, b'AREA' + u32(0) + b'SICF' + u32(0x3FF0), b'HEAD' + u32(0) + b'KEEP' + u32(0xFFFFFFFD)),
        bsa=area(0x80, b'BSA_' + u32(0x3FFF8), b'BSA_' + u32(0x3FFF8))))


# ---- list_items ----
def item_seed(op, value=0, data=b'', size=None, null=0):
    return u8(op) + u32(value) + u16(len(data) if size is None else size) + u8(null) + data


def words(*ws):
    return b''.join(u32(w) for w in ws)


def list_items():
    write('list_items', 'sources_get', item_seed(0, value=2, size=68))
    write('list_items', 'sources_set_three', item_seed(1, data=words(2, 0x06030012, 0x06030014, 0x06030015, 0xFFFFFFFF)))
    write('list_items', 'sources_set_unterminated', item_seed(1, data=words(3, 0x06030012, 0x06030014), size=10))
    write('list_items', 'voltage_get', item_seed(2, size=88))
    write('list_items', 'voltage_set_pairs', item_seed(3, data=words(0, 999, 1, 500, 2, 1, 0xFFFFFFFF)))
    write('list_items', 'voltage_set_odd', item_seed(5, data=words(1, 100, 0), size=9))
    write('list_items', 'l2_set_out_of_range', item_seed(7, data=words(0, 5000, 0xFFFFFFFF)))
    write('list_items', 'eq_switch_pwm', item_seed(8, data=bytes([0, 1])))
    write('list_items', 'eq_switch_on_short', item_seed(9, data=bytes([1])))
    write('list_items', 'eq_null', item_seed(10, size=2, null=1))


# ---- fwflash_capsule ----
def placed(from_end, data):
    return u32(from_end - 1) + u8(len(data)) + data


def fwflash_seed(options=3, selector=0x80, size=b'', header=None, capsule_id=None, installed_id=None):
    out = u8(options) + u8(selector) + size + (header if header is not None else capsule_header())
    out += placed(0x2000, capsule_id if capsule_id is not None else id_block())
    out += placed(0x3000, installed_id if installed_id is not None else id_block(model=b'OTHER-BOARD'))
    return out


def fwflash_capsule():
    write('fwflash_capsule', 'capsule_file', fwflash_seed())
    write('fwflash_capsule', 'in_memory_only', fwflash_seed(options=2))
    write('fwflash_capsule', 'declared_size_short', fwflash_seed(header=capsule_header(image_size=0x01000FFF)))
    write('fwflash_capsule', 'rom_past_the_end', fwflash_seed(header=capsule_header(rom=0x1001)))
    write('fwflash_capsule', 'file_one_byte_long', fwflash_seed(selector=0x40, size=u16(1)))
    write('fwflash_capsule', 'small_file', fwflash_seed(selector=0, size=u16(100)))
    write('fwflash_capsule', 'id_at_the_end', fwflash_seed(capsule_id=id_block()[:111], installed_id=b'$BOOTEFI$'))
    write('fwflash_capsule', 'no_guid', fwflash_seed(header=b'\0' * 16 + capsule_header()[16:]))


TARGETS = {'acpi': acpi, 'capsule_checks': capsule_checks, 'list_items': list_items, 'fwflash_capsule': fwflash_capsule}

if __name__ == '__main__':
    for t in sys.argv[1:] or TARGETS:
        TARGETS[t]()
