/*
 * A DSDT in which every Name object the libraries look for is preceded by
 * AML that spells the same four characters without being that object.
 */
DefinitionBlock ("", "DSDT", 2, "VBTEST", "NAMES", 1)
{
    Name (STR0, "RAMBUS DDR")
    Name (SRAM, One)
    Name (BUFF, 0x02)
    Method (MTH0, 0)
    {
        Store (SRAM, BUFF)
        Return (\RAMB)
    }
    Scope (\_SB)
    {
        Name (RAMB, Zero)
        OperationRegion (OPR0, SystemMemory, 0x1000, 0x10)
        Field (OPR0, AnyAcc, NoLock, Preserve)
        {
            FLG0, 8,
            KVBR, 32
        }
        Method (MTH1, 4)
        {
            CreateDWordField (Arg3, 0x08, KVBR)
            Return (KVBR)
        }
    }
    Device (DEV1)
    {
        Name (_HID, "VBT0001")
        Name (KVBR, 0x1234)
        Method (KTSB, 0)
        {
            Return (One)
        }
    }
    Device (DEV2)
    {
        Name (_HID, "VBT0002")
        Name (KTSB, 0x0000000100000000)
    }
    Name (RAMB, 0x7FFFF000)
    Name (KVBR, 0x7FEE0000)
    Name (KTSB, 0x7FED0000)
}
