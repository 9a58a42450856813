#include "plugin/hw/mailbox.h"

#include "common/acpi.h"
#include "common/bytes.h"
#include "common/io.h"

namespace {

// Both 0 until discovered. The address stays 0 after a failed discovery, so
// the next request searches again.
constinit uint32_t g_mailboxAddress = 0;
constinit uint32_t g_smiCommandPort = 0;

// The one request block, rebuilt for every request.
constinit MAILBOX_REQUEST g_request = {};

uint32_t DiscoverMailbox()
{
    uint32_t const fadt = FindAcpiTable(acpi::kSignatureFacp);
    uint32_t dsdt = 0;
    if (fadt != 0) {
        ScopedMapping table(fadt, mailbox::kFadtMapLength);
        if (!table)
            return mailbox::kNoMailbox;
        g_smiCommandPort = LoadLe32(table.Data() + acpi::kFadtSmiCmd);
        dsdt = LoadLe32(table.Data() + acpi::kFadtDsdt);
        if (dsdt == 0)
            dsdt = DsdtAddressOfFadtAt(fadt);
    } else if (ReadAcpiTable(acpi::kSignatureFacp, g_FadtCopy, sizeof g_FadtCopy)) {
        // No RSDP in the BIOS area (UEFI firmware): the firmware-table
        // service's copy of the FADT gives the same two fields.
        g_smiCommandPort = LoadLe32(g_FadtCopy + acpi::kFadtSmiCmd);
        dsdt = DsdtAddressOfFadt(g_FadtCopy, sizeof g_FadtCopy);
    } else {
        return mailbox::kNoMailbox;
    }

    // Only a Name object with a DWord value is the mailbox; 0 is no DSDT.
    uint32_t const address = FindDsdtNameInteger(dsdt, "RAMB", acpi::NameValue::Dword);
    // 0 would read as "not discovered", and all ones is the failure answer.
    if (address == 0 || address == mailbox::kNoMailbox) {
        g_mailboxAddress = 0;
        return mailbox::kNoMailbox;
    }
    g_mailboxAddress = address;
    return address;
}

// Fills the request block; false when the name or GUID cannot be sent.
bool BuildRequest(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size, uint32_t data,
    uint32_t command)
{
    if (!name || !guid)
        return false;
    uint32_t const length = WideStrLen(name);
    // A longer name would run past the block and lose its terminator.
    if (length > mailbox::kMaxNameLength)
        return false;
    g_request.variableOffset = offset;
    g_request.fieldSize = size;
    g_request.data = data;
    g_request.command = command;
    FillBytes(g_request.guid, 0, sizeof g_request - 16);
    CopyBytes(g_request.guid, guid, sizeof g_request.guid);
    CopyBytes(g_request.name, name, 2 * length);
    return true;
}

// Writes the block and raises the SMI.
MailboxResult SendRequest()
{
    if (!MailboxWrite(&g_request, 0, sizeof g_request))
        return MailboxResult::NoMailbox;
    if (g_smiCommandPort == 0)
        return MailboxResult::NoSmiPort;
    // A driver that refused the port write raised no SMI.
    if (IoWriteByte(static_cast<uint16_t>(g_smiCommandPort), mailbox::kMailboxSmi) == 0)
        return MailboxResult::SmiRefused;
    return MailboxResult::Delivered;
}

} // namespace

uint32_t GetMailboxAddress()
{
    if (g_mailboxAddress != 0 && g_smiCommandPort != 0)
        return g_mailboxAddress;
    return DiscoverMailbox();
}

uint32_t MailboxWrite(const void* source, uint32_t offset, uint32_t length)
{
    uint32_t const address = GetMailboxAddress();
    if (address == mailbox::kNoMailbox || offset > mailbox::kWindowSize || length > mailbox::kWindowSize - offset)
        return 0;
    ScopedMapping window(address, mailbox::kWindowSize);
    if (!window)
        return 0;
    auto const* from = static_cast<const uint8_t*>(source);
    for (uint32_t i = offset; i < offset + length; ++i)
        window.Data()[i] = from[i];
    // NOTE: where no memory answers (a false address on a real machine) the
    // bytes do not stay; such a window is no mailbox.
    for (uint32_t i = offset; i < offset + length; ++i)
        if (window.Data()[i] != from[i])
            return 0;
    return 1;
}

uint32_t MailboxRead(void* destination, uint32_t offset, uint32_t length)
{
    uint32_t const address = GetMailboxAddress();
    if (address == mailbox::kNoMailbox || offset > mailbox::kWindowSize || length > mailbox::kWindowSize - offset)
        return 0;
    ScopedMapping window(address, mailbox::kWindowSize);
    if (!window)
        return 0;
    auto* to = static_cast<uint8_t*>(destination);
    for (uint32_t i = offset; i < offset + length; ++i)
        to[i] = window.Data()[i];
    return 1;
}

void TriggerMailboxSmi()
{
    if (g_smiCommandPort != 0)
        IoWriteByte(static_cast<uint16_t>(g_smiCommandPort), mailbox::kMailboxSmi);
}

MailboxResult ReadSetupVariable(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size, uint32_t* data)
{
    *data = 0;
    if (!BuildRequest(name, guid, offset, size, 0, mailbox::kMailboxRead))
        return MailboxResult::BadRequest;
    MailboxResult result = SendRequest();
    // Without the written block in the window there is nothing to copy back
    // that belongs to this request.
    if (result == MailboxResult::NoMailbox)
        return result;
    // At once: the firmware has answered by the time the SMI write returns.
    if (!MailboxRead(&g_request, 0, sizeof g_request))
        return MailboxResult::NoMailbox;
    *data = g_request.data;
    return result;
}

MailboxResult WriteSetupVariable(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size, uint32_t value)
{
    if (!BuildRequest(name, guid, offset, size, value, mailbox::kMailboxWrite))
        return MailboxResult::BadRequest;
    return SendRequest();
}

uint32_t GetSetupVariable(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size)
{
    uint32_t data = 0;
    (void)ReadSetupVariable(name, guid, offset, size, &data);
    return data;
}

void SetSetupVariable(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size, uint32_t value)
{
    (void)WriteSetupVariable(name, guid, offset, size, value);
}
