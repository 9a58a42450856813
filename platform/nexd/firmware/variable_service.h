// The firmware's variable service on the SMI port (0xEF): the command block's
// address arrives in ESI; subfunction 3 sets a UEFI variable. Variables are
// kept in the board directory (uefi_vars.json). Also the variable buffer
// table published as the DSDT name KTSB.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/nv_store.h"

namespace vboard {

class PLATFORM_IMPORT VariableService final : public Device {
public:
    static constexpr uint8_t kCommand = fwupdate::kSmiVariable;
    static constexpr uint8_t kSetVariable = fwupdate::kSetVariable;
    enum FirmwareStatus : uint8_t {
        kOk = fwupdate::kVariableOk,
        kInvalidParameter = fwupdate::kVariableInvalidParameter,
        kBufferTooSmall = fwupdate::kVariableBufferTooSmall,
        kUnsupported = fwupdate::kVariableUnsupported,
        kDeviceError = fwupdate::kVariableDeviceError,
        kNotFound = fwupdate::kVariableNotFound,
    };
    static constexpr uint32_t kMaxNameUnits = 256;
    static constexpr uint32_t kMaxDataSize = 0x1A000;

    struct Variable {
        std::string name; // UTF-8
        std::string guid; // canonical text form
        uint32_t attributes;
        std::vector<uint8_t> data;
    };

    // description: {"enabled": true}; a board without the service leaves the
    // command block as it found it.
    VariableService(Board& board, const nlohmann::json& description);

    [[nodiscard]] std::optional<Variable> Get(const std::string& name, const std::string& guid);
    [[nodiscard]] std::vector<Variable> All();
    // Removes every variable (clear NV at a power cycle).
    void Clear();

    void Populate() override;
    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

    [[nodiscard]] static std::string GuidText(const uint8_t guid[16]);

private:
    void Handle(SmiContext& context);
    [[nodiscard]] uint8_t SetVariable(uint64_t parameters);

    bool enabled_;
    mutable NvStore store_;
    FirmwareBufferTable buffers_;
};

} // namespace vboard
