// The firmware's setup-variable mailbox: a 64 KiB window of physical memory
// published in the DSDT as the Name object RAMB. A request block written
// there and an SMI (0x90 to the FADT's SMI command port) make the firmware
// read or write a field of a named variable; for a read the block is copied
// back and its data word is the answer.
//
// The firmware gives no completion indication, so a request that reached it
// is taken as answered. Whether a request reached it is known, though, and
// ReadSetupVariable / WriteSetupVariable report it; GetSetupVariable and
// SetSetupVariable are the plain forms for callers that do not check.
#pragma once

#include <stddef.h>
#include <stdint.h>

// The request block, little-endian on the wire; every field sits at its
// natural alignment, so the layout needs no packing.
struct MAILBOX_REQUEST {
    uint32_t variableOffset; // byte position of the field inside the variable
    uint32_t fieldSize;      // 1, 2 or 4
    uint32_t data;           // the new value; for a read 0, then the answer
    uint32_t command;        // kMailboxRead or kMailboxWrite
    uint8_t guid[16];        // vendor GUID in its 16-byte form
    char16_t name[120];      // UTF-16LE name, zero-filled after its characters
};
static_assert(sizeof(MAILBOX_REQUEST) == 272, "the firmware reads 272-byte requests");
static_assert(offsetof(MAILBOX_REQUEST, command) == 12 && offsetof(MAILBOX_REQUEST, guid) == 16
    && offsetof(MAILBOX_REQUEST, name) == 32);

namespace mailbox {

enum Command : uint32_t {
    kMailboxRead = 0x80000006u,
    kMailboxWrite = 0x80000007u,
};

// The value written to the SMI command port.
constexpr uint8_t kMailboxSmi = 0x90;
// The window mapped at the published address.
constexpr uint32_t kWindowSize = 0x10000;
// The longest name that fits with its terminator.
constexpr uint32_t kMaxNameLength = 119;
// GetMailboxAddress's answer when there is no mailbox.
constexpr uint32_t kNoMailbox = 0xFFFFFFFFu;

// The FADT is mapped this far: up to and including the fields read.
constexpr uint32_t kFadtMapLength = 127;

} // namespace mailbox

// Whether a request reached the firmware.
enum class MailboxResult : uint32_t {
    Delivered,   // written, SMI raised, and for a read copied back
    NoMailbox,   // no RAMB (or no FADT or DSDT), or the window could not be mapped
    NoSmiPort,   // written, but the FADT names no SMI command port
    BadRequest,  // refused before touching the mailbox: no name or GUID, or a name too long
    SmiRefused,  // written, but the driver refused the write to the SMI command port
};

// The mailbox's physical address, or kNoMailbox. Discovered on first use and
// kept; discovery runs again on every call while it has not succeeded or the
// SMI command port is 0.
[[nodiscard]] uint32_t GetMailboxAddress();
// Copies length bytes between source[offset...] and the window at the same
// offset; 1 on success, 0 when there is no mailbox or the window cannot be mapped.
[[nodiscard]] uint32_t MailboxWrite(const void* source, uint32_t offset, uint32_t length);
[[nodiscard]] uint32_t MailboxRead(void* destination, uint32_t offset, uint32_t length);
// Raises the mailbox SMI if the SMI command port is known.
void TriggerMailboxSmi();

// Reads a field; *data gets the answer's data word (unmasked), 0 when the
// request did not reach the firmware. The block is read back after a refused
// SMI too, as after a missing SMI port.
[[nodiscard]] MailboxResult ReadSetupVariable(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size,
    uint32_t* data);
[[nodiscard]] MailboxResult WriteSetupVariable(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size,
    uint32_t value);

// The plain forms: the data word (0 without a mailbox), and a write whose
// fate is not reported.
[[nodiscard]] uint32_t GetSetupVariable(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size);
void SetSetupVariable(const char16_t* name, const uint8_t* guid, uint32_t offset, uint32_t size, uint32_t value);
