/*
 * The extra table the emulated PC's firmware is given: the setup-variable
 * mailbox's Name object, pointing at a window where no memory answers.
 */
DefinitionBlock ("", "SSDT", 2, "VBTEST", "VBMAILBX", 1)
{
    Name (RAMB, 0xFED40000)
}
