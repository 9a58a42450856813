/*
 * Builds and applies the checks for a board's persistent stores. The format factories pair a
 * description of what a store holds with a closure that judges its bytes, while the journal and
 * capsule checks are plain functions. A check returns nullopt for acceptable content, or a short
 * phrase on the first fault it meets. StoreProblem then joins such a phrase, the store's name and
 * the description into one message for the user. Nothing here opens a file or keeps state; the
 * callers bring the bytes.
 */
#include "platform/nexd/store_formats.h"

#include <cstring>

#include <nlohmann/json.hpp>

#include "platform/nexd/firmware_image.h"
#include "platform/nexd/flash_store.h"

namespace vboard {
namespace {

constexpr size_t kAttributesSize = 4;

std::string Bytes(size_t n) { return std::to_string(n) + (n == 1 ? " byte" : " bytes"); }

} // namespace

StoreFormat FixedSizeFormat(size_t size, const std::string& what)
{
    // The closure captures size by value because it outlives this call. With size 128, a content
    // of 127 bytes yields "127 bytes, expected 128 bytes".
    return { Bytes(size) + " of " + what, [size](std::span<const uint8_t> bytes) -> std::optional<std::string> {
                if (bytes.size() != size)
                    return Bytes(bytes.size()) + ", expected " + Bytes(size);
                return std::nullopt;
            } };
}

StoreFormat VariableFileFormat(size_t minData)
{
    const std::string expected = "a 4-byte attributes word and " + (minData ? "at least " + Bytes(minData) + " of data" : std::string("its data"));
    return { expected, [minData](std::span<const uint8_t> bytes) -> std::optional<std::string> {
                // The minimum covers the attributes word too: with minData 8, 11 bytes fail and 12
                // pass. There is no upper limit.
                if (bytes.size() < kAttributesSize + minData)
                    return Bytes(bytes.size()) + ", expected at least " + Bytes(kAttributesSize + minData);
                return std::nullopt;
            } };
}

StoreFormat UefiVariablesFormat()
{
    return { "a JSON array of variables {\"name\", \"guid\", \"attributes\", \"data\"}",
        [](std::span<const uint8_t> bytes) -> std::optional<std::string> {
            if (bytes.empty())
                return std::nullopt; // no variables yet
            // The last argument turns exceptions off, so malformed text gives a discarded value to
            // test for instead of a throw.
            const auto json = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
            if (json.is_discarded())
                return std::string("not JSON");
            if (!json.is_array())
                return std::string("not a JSON array");
            for (size_t i = 0; i < json.size(); ++i) {
                const auto& v = json[i];
                const std::string at = "entry " + std::to_string(i);
                if (!v.is_object())
                    return at + " is not an object";
                // A key outside the four is a fault, not something to skip; a new field must be
                // added here before any store may carry it.
                for (const auto& [key, value] : v.items()) {
                    if (key != "name" && key != "guid" && key != "attributes" && key != "data")
                        return at + " has the unknown key \"" + key + "\"";
                }
                // contains comes before each lookup because operator[] on a const json object must
                // not be given an absent key.
                if (!v.contains("name") || !v["name"].is_string() || !v.contains("guid") || !v["guid"].is_string())
                    return at + " has no text \"name\" and \"guid\"";
                // Negative numbers and fractions are not unsigned, so they fail here. Reading 64
                // bits keeps 4294967296 from narrowing to 0 and passing.
                if (!v.contains("attributes") || !v["attributes"].is_number_unsigned() || v["attributes"].get<uint64_t>() > 0xFFFFFFFFu)
                    return at + ": \"attributes\" is not a 32-bit number";
                if (!v.contains("data") || !v["data"].is_array())
                    return at + ": \"data\" is not a list of bytes";
                for (const auto& byte : v["data"]) {
                    if (!byte.is_number_unsigned() || byte.get<uint64_t>() > 0xFF)
                        return at + ": \"data\" is not a list of bytes";
                }
            }
            return std::nullopt;
        } };
}

// Looks for a record in the current layout, then in the old one, and puts both through the same
// range checks.
std::optional<std::string> CheckFlashJournal(std::span<const uint8_t> journal)
{
    uint32_t magic = 0;
    uint32_t offset = 0;
    uint32_t length = 0;
    if (journal.size() >= sizeof(FlashJournalHeader)) {
        FlashJournalHeader header {};
        // Copied out because a byte span promises no alignment for the header's fields.
        std::memcpy(&header, journal.data(), sizeof header);
        magic = header.magic;
        offset = header.offset;
        length = header.length;
        using Kind = FlashJournalHeader::Kind;
        if (magic == FlashJournalHeader::kMagic && Kind(header.kind) != Kind::Write && Kind(header.kind) != Kind::Erase)
            return "a record of kind " + std::to_string(header.kind) + ", expected an erase or a program";
    }
    if (magic != FlashJournalHeader::kMagic && journal.size() >= sizeof(OldFlashJournalHeader)) {
        OldFlashJournalHeader old {};
        std::memcpy(&old, journal.data(), sizeof old);
        magic = old.magic;
        offset = old.offset;
        length = old.length;
    }
    if (magic != FlashJournalHeader::kMagic && magic != OldFlashJournalHeader::kMagic)
        return std::nullopt; // empty, cleared, or torn before its header was whole
    if (length == 0 || length > FlashStore::kMaxOperation)
        return "a record of " + Bytes(length) + ", expected 1 .. " + Bytes(FlashStore::kMaxOperation);
    // Added in 64 bits: offset 0xFFFFFFFF with length 1 would wrap to 0 in 32 bits and pass. A
    // record ending exactly at the flash's end is accepted.
    if (uint64_t(offset) + length > FlashStore::kSize)
        return "a record at offset " + std::to_string(offset) + " of " + Bytes(length)
            + " runs past the end of the 16 MiB flash";
    return std::nullopt; // whole or torn (the checksum tells): both are sound
}

std::optional<std::string> CheckStagedCapsule(std::span<const uint8_t> capsule)
{
    // Only the length is judged here; the capsule's contents are not looked at.
    if (capsule.size() != firmware::kCapsuleSize)
        return Bytes(capsule.size()) + ", expected a capsule of " + Bytes(firmware::kCapsuleSize);
    return std::nullopt;
}

// Here nullopt for damage means the store is missing, whereas from a check it means sound, so call
// this only once a problem is known. "not JSON" gets the expected text appended; "127 bytes,
// expected 128 bytes" does not.
std::string StoreProblem(const std::string& name, const std::optional<std::string>& damage, const std::string& expected)
{
    // A fault that says what was expected needs no second word on it.
    const bool said = damage && damage->find("expected") != std::string::npos;
    const std::string what = damage ? name + " is damaged: " + *damage : name + " is missing";
    return what + (expected.empty() || said ? "" : " (expected " + expected + ")")
        + "; `vboard repair` restores it to factory state";
}

} // namespace vboard
