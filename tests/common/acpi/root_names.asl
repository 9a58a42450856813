/* Name objects declared with a root prefix from inside a scope. */
DefinitionBlock ("", "DSDT", 2, "VBTEST", "ROOTNAME", 1)
{
    Scope (\_SB)
    {
        Name (\RAMB, 0x7FFF0000)
        Name (\KVBR, 0x7FEE1000)
    }
}
