/*
 * DSDT of the virtual board.
 *
 * RAMB, KVBR and KTSB publish the physical addresses of the firmware's
 * setup-variable mailbox (64 KiB), its flash buffer table (32 bytes) and its
 * variable-service buffer table (24 bytes). The values here are the default
 * board's; the board patches each DWord from its description when it builds
 * the table, and renames a name that the description leaves out (so the
 * table no longer declares it). They must stay DWord constants: values from
 * 0x10000 to 0xFFFFFFFE, never referenced elsewhere in this table.
 */
DefinitionBlock ("", "DSDT", 2, "VBOARD", "VBDSDT", 0x00000001)
{
    Name (RAMB, 0x7FE00000)
    Name (KVBR, 0x7FE10000)
    Name (KTSB, 0x7FE10100)

    Scope (\_SB)
    {
        Device (PCI0)
        {
            Name (_HID, EisaId ("PNP0A08"))
            Name (_CID, EisaId ("PNP0A03"))
            Name (_UID, Zero)
            Name (_BBN, Zero)

            /* PCH LPC/eSPI bridge with the Super I/O behind it. */
            Device (LPCB)
            {
                Name (_ADR, 0x001F0000)

                Device (SIO1)
                {
                    Name (_HID, EisaId ("PNP0C02"))
                    Name (_UID, 0x01)
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x002E, 0x002E, 0x01, 0x02)
                        IO (Decode16, 0x0295, 0x0295, 0x01, 0x02)
                    })
                }

                Device (RTC)
                {
                    Name (_HID, EisaId ("PNP0B00"))
                    Name (_CRS, ResourceTemplate ()
                    {
                        IO (Decode16, 0x0070, 0x0070, 0x01, 0x04)
                    })
                }
            }

            /* PCH SMBus host controller. */
            Device (SBUS)
            {
                Name (_ADR, 0x001F0004)
            }

            /* Integrated graphics. */
            Device (GFX0)
            {
                Name (_ADR, 0x00020000)
            }
        }

        Device (PWRB)
        {
            Name (_HID, EisaId ("PNP0C0C"))
        }
    }
}
