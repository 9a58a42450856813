/*
 * Serves one setup-variable request per SMI. Handle copies the request block out of board memory,
 * decodes the name, checks command and size, hands the field access to NvramStore and writes a
 * read's value back into the data word. A request that fails on the way ends in Refuse, which
 * fills the ring of recent refusals in the shared registers; Refusals unrolls that ring and Status
 * prints it. Handle and ClearRecords both hold the board directory's lock while they change those
 * registers.
 */
#include "platform/nexd/firmware/setup_mailbox.h"

#include <cstring>

#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/firmware/acpi_tables.h"

namespace vboard {
namespace {

// The data word is at byte 8, after offset and size. Answers are stored to this word alone, so the
// rest of the block stays as the requester wrote it.
constexpr size_t kDataOffset = offsetof(MailboxRequestBlock, data);

// Expects a code point up to 0x10FFFF with surrogates already replaced. U+20AC, for example, takes
// the three-byte branch and becomes E2 82 AC.
void AppendUtf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | cp >> 6);
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | cp >> 12);
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | cp >> 18);
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

std::string Utf8FromUtf16(const std::u16string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        uint32_t cp = text[i];
        // The length test comes before text[i + 1] is looked at, so a high surrogate in last place
        // falls through to the replacement below.
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra ++i skips the
            // low half, which would otherwise be decoded again as an unpaired one.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            // Only the unpaired unit is replaced; the unit after it is decoded on its own in the
            // next round.
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

const char* MailboxRefusalName(MailboxRefusal reason)
{
    switch (reason) {
    case MailboxRefusal::NoMailbox:
        return "no mailbox";
    case MailboxRefusal::UnterminatedName:
        return "unterminated name";
    case MailboxRefusal::UnknownCommand:
        return "unknown command";
    case MailboxRefusal::BadSize:
        return "bad size";
    case MailboxRefusal::UnknownVariable:
        return "unknown variable";
    case MailboxRefusal::BeyondEnd:
        return "beyond the end";
    case MailboxRefusal::StoreFailed:
        return "store failed";
    case MailboxRefusal::DamagedStore:
        return "damaged variable";
    }
    // Reached for a number that is no enumerator, which is possible because Refusals casts the raw
    // word from the shared registers.
    return "?";
}

SetupMailbox::SetupMailbox(Board& board, const nlohmann::json&)
    : Device(board, "setup_mailbox")
    , regs_(Shared<Registers>())
{
    // The handler captures this, so the mailbox must outlive its registration.
    board.Smi().Register(kSmiCommand, "setup mailbox", [this](SmiContext& smi) { Handle(smi); });
}

void SetupMailbox::Reset() { regs_ = Registers {}; }

// Takes the same lock as Handle, so the wipe cannot fall between a request's ring entry and its
// counter.
void SetupMailbox::ClearRecords()
{
    BoardDir::Lock lock(board_.Dir());
    regs_ = Registers {};
}

void SetupMailbox::Handle(SmiContext& smi)
{
    BoardDir::Lock lock(board_.Dir());
    // Counted before any check: when Handle returns, the request has also been added to either
    // served or refused.
    regs_.smis++;
    // Zeroed so that a NoMailbox refusal records zeros for command, offset, size and GUID.
    MailboxRequestBlock request {};
    auto* acpi = smi.board.Find<AcpiTables>();
    const auto address = acpi ? acpi->NameValue("RAMB") : std::nullopt;
    if (!address) {
        // Without an address there is no data word to clear, so this calls Refuse directly and not
        // the refuse helper below.
        Refuse(MailboxRefusal::NoMailbox, request, "");
        return;
    }
    smi.board.Memory().Read(*address, &request, sizeof request);

    auto answer = [&](uint32_t data) { smi.board.Memory().Store<uint32_t>(*address + kDataOffset, data); };
    auto refuse = [&](MailboxRefusal reason, const std::string& name) {
        answer(0);
        Refuse(reason, request, name);
    };

    std::u16string units;
    bool terminated = false;
    for (uint16_t unit : request.name) {
        if (unit == 0) {
            terminated = true;
            break;
        }
        units += char16_t(unit);
    }
    // Converted ahead of the checks so that every later refusal can carry the name, even an
    // unterminated one. The first check that fails decides the recorded reason.
    const std::string name = Utf8FromUtf16(units);
    if (!terminated)
        return refuse(MailboxRefusal::UnterminatedName, name);
    if (request.command != kRead && request.command != kWrite)
        return refuse(MailboxRefusal::UnknownCommand, name);
    if (request.size != 1 && request.size != 2 && request.size != 4)
        return refuse(MailboxRefusal::BadSize, name);

    auto* store = smi.board.Find<NvramStore>();
    Guid guid;
    std::memcpy(guid.data(), request.guid, guid.size());
    uint32_t value = 0;
    // This value stands when the board has no NvramStore, so such a request is refused as an
    // unknown variable.
    FieldStatus status = FieldStatus::UnknownVariable;
    if (store) {
        status = request.command == kRead ? store->ReadField(name, guid, request.offset, request.size, &value)
                                          : store->WriteField(name, guid, request.offset, request.size, request.data);
    }
    switch (status) {
    case FieldStatus::Ok:
        break;
    case FieldStatus::UnknownVariable:
        return refuse(MailboxRefusal::UnknownVariable, name);
    case FieldStatus::BeyondEnd:
        return refuse(MailboxRefusal::BeyondEnd, name);
    case FieldStatus::StoreFailed:
        return refuse(MailboxRefusal::StoreFailed, name);
    case FieldStatus::Damaged:
        return refuse(MailboxRefusal::DamagedStore, name);
    }
    // A successful write leaves the data word holding the value that was written.
    if (request.command == kRead)
        answer(value);
    regs_.served++;
}

void SetupMailbox::Refuse(MailboxRefusal reason, const MailboxRequestBlock& request, const std::string& name)
{
    // Refusal 17 arrives with refused at 16, so it lands in slot 0 and replaces the oldest entry.
    SharedRefusal& slot = regs_.recent[regs_.refused % kKept];
    slot = SharedRefusal {};
    slot.reason = uint32_t(reason);
    slot.command = request.command;
    slot.offset = request.offset;
    slot.size = request.size;
    slot.boardTimeMs = board_.Clock().Now();
    std::memcpy(slot.guid, request.guid, sizeof slot.guid);
    // At most 63 of the 64 bytes are copied; the slot was zeroed above, so the last byte is the
    // terminator.
    std::memcpy(slot.name, name.data(), std::min(name.size(), sizeof slot.name - 1));
    // Advanced last, because Refusals treats each slot below the counter as filled.
    regs_.refused++;
}

std::vector<MailboxRefusalRecord> SetupMailbox::Refusals() const
{
    std::vector<MailboxRefusalRecord> records;
    const uint32_t count = regs_.refused;
    // With 20 refusals n runs from 4 to 19, which visits slots 4 to 15 and then 0 to 3: oldest
    // first.
    for (uint32_t n = count > kKept ? count - kKept : 0; n < count; ++n) {
        const SharedRefusal& slot = regs_.recent[n % kKept];
        MailboxRefusalRecord r { MailboxRefusal(slot.reason), slot.command, slot.offset, slot.size,
            std::string(slot.name, strnlen(slot.name, sizeof slot.name)), {}, slot.boardTimeMs };
        std::memcpy(r.guid.data(), slot.guid, r.guid.size());
        records.push_back(std::move(r));
    }
    return records;
}

nlohmann::json SetupMailbox::Status() const
{
    auto refusals = nlohmann::json::array();
    for (const auto& r : Refusals())
        refusals.push_back({ { "reason", MailboxRefusalName(r.reason) }, { "command", r.command }, { "name", r.name },
            { "guid", GuidText(r.guid) }, { "offset", r.offset }, { "size", r.size }, { "board_time_ms", r.boardTimeMs } });
    return { { "smis", regs_.smis }, { "served", regs_.served }, { "refused", regs_.refused }, { "recent_refusals", refusals } };
}

} // namespace vboard
