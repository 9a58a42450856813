// The firmware's setup-variable mailbox, served on SMI 0x90: the request
// block lies at the address the DSDT publishes as RAMB. Command 0x80000006
// reads and 0x80000007 writes size bytes (1, 2 or 4) at an offset of the
// named variable under its GUID, little-endian, through the data word.
//
// A request it cannot serve (no mailbox published, an unterminated name, an
// unknown command, a size other than 1, 2 or 4, an unknown variable, a field
// beyond the variable's end, a store that cannot be written, a setup
// variable whose size is not its own) leaves the data
// word 0 and every variable unchanged, and is recorded: the last kKept
// refusals, in the shared page, so that any process on the board sees them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/firmware/nvram.h"

namespace vboard {

struct SmiContext;

// The request block as the firmware reads it.
#pragma pack(push, 1)
struct MailboxRequestBlock {
    uint32_t offset;
    uint32_t size;
    uint32_t data;
    uint32_t command;
    uint8_t guid[16];
    uint16_t name[120]; // UTF-16LE, zero-terminated
};
#pragma pack(pop)
static_assert(sizeof(MailboxRequestBlock) == 272);

enum class MailboxRefusal : uint32_t {
    NoMailbox = 1,    // the board publishes no RAMB
    UnterminatedName, // no zero among the 120 name units
    UnknownCommand,
    BadSize,
    UnknownVariable,
    BeyondEnd,
    StoreFailed,
    DamagedStore,
};
[[nodiscard]] PLATFORM_IMPORT const char* MailboxRefusalName(MailboxRefusal reason);

struct MailboxRefusalRecord {
    MailboxRefusal reason;
    uint32_t command;
    uint32_t offset;
    uint32_t size;
    std::string name; // UTF-8; cut to 63 bytes
    Guid guid {};
    uint64_t boardTimeMs;
};

class PLATFORM_IMPORT SetupMailbox final : public Device {
public:
    static constexpr uint8_t kSmiCommand = 0x90;
    enum Command : uint32_t {
        kRead = 0x80000006u,
        kWrite = 0x80000007u,
    };
    static constexpr uint32_t kKept = 16;

    // description: the "setup_mailbox" part ({} for now).
    SetupMailbox(Board& board, const nlohmann::json& description);

    // Counters since power-on: SMIs seen, requests served, requests refused.
    [[nodiscard]] uint32_t SmiCount() const { return regs_.smis; }
    [[nodiscard]] uint32_t ServedCount() const { return regs_.served; }
    [[nodiscard]] uint32_t RefusedCount() const { return regs_.refused; }
    // The last refusals, oldest first.
    [[nodiscard]] std::vector<MailboxRefusalRecord> Refusals() const;
    void ClearRecords();

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct SharedRefusal {
        uint32_t reason;
        uint32_t command;
        uint32_t offset;
        uint32_t size;
        uint64_t boardTimeMs;
        uint8_t guid[16];
        char name[64];
    };
    static_assert(sizeof(SharedRefusal) == 104);
    struct Registers {
        uint32_t smis;
        uint32_t served;
        uint32_t refused;
        uint32_t reserved;
        SharedRefusal recent[kKept]; // ring: refused % kKept is the next slot
    };
    static_assert(sizeof(Registers) == 16 + kKept * 104);

    void Handle(SmiContext& smi);
    void Refuse(MailboxRefusal reason, const MailboxRequestBlock& request, const std::string& name);

    Registers& regs_;
};

// UTF-16 to UTF-8 (unpaired surrogates become U+FFFD).
[[nodiscard]] PLATFORM_IMPORT std::string Utf8FromUtf16(const std::u16string& text);

} // namespace vboard
