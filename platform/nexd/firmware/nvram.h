// The firmware's non-volatile variable store: UEFI variables named by a
// UTF-16 name and a vendor GUID, kept in the board directory in the efivarfs
// layout, so that people and standard tools can read them:
//
//   nvram/<Name>-<guid>   4-byte attributes word (little-endian), then the data
//
// The GUID is in its lower-case text form. Every change replaces the file
// whole and atomically (a crash leaves the old or the new variable), under
// the board lock, so two processes never lose each other's changes.
//
// A new board gets the variables of the built-in defaults (nvram_defaults.cpp)
// as the description's "nvram" part changes them:
//
//   "nvram": { "variables": {
//       "Setup": { "fields": { "0x01": 1, "0x0140": { "size": 2, "value": "0x1234" } } },
//       "CpuSetup": { "present": false },
//       "MyVar": { "guid": "...", "attributes": 7, "size": 16, "fields": { ... } } } }
//
// A default variable whose file is missing is written again from its
// default (as firmware restores a lost setup variable); variables created
// later exist only as their files.
//
// A field write is done only when it is stored: one the file cannot take
// (a directory that is not writable, a full disk, or the named fault
// "nvram.write_fails": true) answers StoreFailed, and one into a default
// variable whose size is no longer its default's (emptied, truncated,
// resized) answers Damaged; the variable stays as it was.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/nv_store.h"

namespace vboard {

using Guid = std::array<uint8_t, 16>;

// "8be4df61-93ca-11d2-aa0d-00e098032b8c" for the 16-byte (mixed-endian) form.
[[nodiscard]] PLATFORM_IMPORT std::string GuidText(const Guid& guid);
// Either case, with or without braces; nullopt when malformed.
[[nodiscard]] PLATFORM_IMPORT std::optional<Guid> ParseGuid(std::string text);

// UEFI variable attributes.
enum VariableAttribute : uint32_t {
    EFI_VARIABLE_NON_VOLATILE = 0x1,
    EFI_VARIABLE_BOOTSERVICE_ACCESS = 0x2,
    EFI_VARIABLE_RUNTIME_ACCESS = 0x4,
    EFI_VARIABLE_HARDWARE_ERROR_RECORD = 0x8,
    EFI_VARIABLE_AUTHENTICATED_WRITE_ACCESS = 0x10,
    EFI_VARIABLE_TIME_BASED_AUTHENTICATED_WRITE_ACCESS = 0x20,
    EFI_VARIABLE_APPEND_WRITE = 0x40,
};
// The names efivar prints for the attribute bits, lowest bit first.
[[nodiscard]] PLATFORM_IMPORT std::vector<std::string> AttributeNames(uint32_t attributes);

struct NvramVariable {
    std::string name; // UTF-8
    Guid guid {};
    uint32_t attributes = 0;
    std::vector<uint8_t> data;

    bool operator==(const NvramVariable&) const = default;
};

// Why a field access was not done.
enum class FieldStatus {
    Ok,
    UnknownVariable,
    BeyondEnd,   // offset + size runs past the variable's data
    StoreFailed, // the file could not be written
    Damaged,     // a variable of the built-in set whose size is not its own
};

// The built-in variables of a new board (nvram_defaults.cpp).
struct DefaultVariable {
    const char* name;
    const char* guid;
    uint32_t attributes;
    uint32_t size;
};
struct DefaultField {
    const char* variable;
    uint32_t offset;
    uint8_t size;
    uint32_t value;
};
[[nodiscard]] PLATFORM_IMPORT const std::vector<DefaultVariable>& DefaultNvramVariables();
[[nodiscard]] PLATFORM_IMPORT const std::vector<DefaultField>& DefaultNvramFields();

class PLATFORM_IMPORT NvramStore final : public Device {
public:
    static constexpr const char* kDirectory = "nvram";

    // description: the "nvram" part (see above).
    NvramStore(Board& board, const nlohmann::json& description);

    // Every variable, sorted by file name.
    [[nodiscard]] std::vector<NvramVariable> List();
    [[nodiscard]] std::optional<NvramVariable> Get(const std::string& name, const Guid& guid);
    // Creates or replaces a whole variable; false with *error when the file
    // cannot be written.
    bool Set(const NvramVariable& variable, std::string* error);
    // Deletes a variable's file; false with *error when there is none or it
    // cannot be removed. A default variable comes back with its default
    // content at the next access, as firmware restores a lost setup variable.
    bool Remove(const std::string& name, const Guid& guid, std::string* error);

    // size bytes at offset, little-endian, of an existing variable.
    [[nodiscard]] FieldStatus ReadField(const std::string& name, const Guid& guid, uint32_t offset, uint32_t size,
        uint32_t* value);
    [[nodiscard]] FieldStatus WriteField(const std::string& name, const Guid& guid, uint32_t offset, uint32_t size,
        uint32_t value);

    // The file name of a variable inside the board directory.
    [[nodiscard]] static std::string FileName(const std::string& name, const Guid& guid);
    // Whether a name can be a file name inside the store: the name comes from
    // mailbox requests and the command line, so it must not name a path.
    [[nodiscard]] static bool IsValidName(const std::string& name);
    // Splits "Name-guid"; nullopt when the name carries no GUID.
    [[nodiscard]] static std::optional<std::pair<std::string, Guid>> SplitFileName(const std::string& file);

    // Writes the files of default variables that are missing.
    void Populate() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    [[nodiscard]] bool WritesFail() const;
    // The store of a variable, when it exists (as a default or a file).
    NvStore* Find(const std::string& name, const Guid& guid);
    NvStore& StoreFor(const std::string& file, std::vector<uint8_t> initial);

    // Default content (attributes word and data) by file name.
    std::map<std::string, std::vector<uint8_t>> defaults_;
    std::map<std::string, std::unique_ptr<NvStore>> stores_;
};

} // namespace vboard
