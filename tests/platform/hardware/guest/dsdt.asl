/*
 * The DSDT the emulated PC's SeaBIOS is given when it builds its own ACPI
 * tables (the machine's table generator off): the setup-variable mailbox's
 * Name object, pointing at a window where no memory answers, beside what the
 * firmware's own SSDT refers to (the PCI root and its ISA bridge, and the
 * processor methods of its CPU objects).
 */
DefinitionBlock ("", "DSDT", 2, "VBTEST", "VBDSDT", 1)
{
    Name (RAMB, 0xFED40000)
    Scope (\_SB)
    {
        Device (PCI0)
        {
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_UID, Zero)
            Device (ISA)
            {
                Name (_ADR, 0x001F0000)
            }
        }
        // The one processor's MADT entry: local APIC 0, enabled.
        Method (CPMA, 1, NotSerialized)
        {
            Return (Buffer (8) { 0x00, 0x08, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00 })
        }
        Method (CPST, 1, NotSerialized)
        {
            Return (0x0F)
        }
        Method (CPEJ, 2, NotSerialized)
        {
        }
    }
}
