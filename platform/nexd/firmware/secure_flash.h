// The firmware's secure-flash services on the SMI port: 0x1E capability,
// 0x1D load one chunk of a capsule, 0x1F verify the staged capsule. The
// request buffer's address arrives in EBX (low half) and ECX (high half).
//
// A verified capsule is the firmware's to apply: it keeps the capsule in the
// board directory and marks CMOS register 0x78 (capsule pending). A host that
// goes on to write the flash itself disables the flash at the end, which
// clears 0x78; if it is still marked at the next power cycle, the firmware
// writes the capsule's image into the flash itself (firmware-driven update).
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/devices/smi_port.h"

namespace vboard {

class PLATFORM_IMPORT SecureFlash final : public Device {
public:
    enum Command : uint8_t {
        kLoad = 0x1D,
        kCapability = 0x1E,
        kVerify = 0x1F,
    };
    static constexpr uint32_t kCapsuleSize = 0x01001000;
    static constexpr uint32_t kChunkMax = 0x10000;
    static constexpr uint8_t kCmosPending = 0x78;
    static constexpr uint8_t kPendingMark = 0xC5;
    static constexpr const char* kStagedName = "staged.cap";

    // Named faults: "secure_flash.refuse_chunk" (chunk index, or list of
    // them), "secure_flash.refuse_verify" (true).
    // description: {"enabled": true}; a board without secure flash answers
    // none of the three commands.
    SecureFlash(Board& board, const nlohmann::json& description);

    // What the firmware did at the last power cycle: applied a pending capsule.
    [[nodiscard]] bool AppliedAtLastReset() const { return regs_.applied != 0; }
    [[nodiscard]] bool Pending();

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct [[gnu::packed]] LoadRequest {
        uint64_t chunkAddress;
        uint32_t offset;
        uint32_t length;
        uint8_t state;
    };
    static_assert(sizeof(LoadRequest) == 17);

    struct [[gnu::packed]] VerifyRequest {
        uint8_t mode;
        uint32_t constant;
        uint8_t reserved1[16];
        uint32_t imageSize;
        uint8_t reserved2[4];
        uint8_t result;
        uint8_t reserved3[4];
    };
    static_assert(sizeof(VerifyRequest) == 34);

    struct Registers {
        uint32_t chunksAccepted;
        uint32_t chunksRefused;
        uint32_t verified;
        uint32_t refusedVerifications;
        uint8_t lastMode;
        uint8_t applied;
        uint8_t reserved[2];
    };
    static_assert(sizeof(Registers) == 20);

    void Capability(SmiContext& context);
    void Load(SmiContext& context);
    void Verify(SmiContext& context);
    [[nodiscard]] bool ChunkRefused(uint32_t index) const;
    [[nodiscard]] bool VerifyStaged(const VerifyRequest& request) const;

    Registers& regs_;
    bool enabled_;
    // The capsule being staged by this process, and how far it is loaded.
    std::vector<uint8_t> staging_;
    uint32_t stagedUpTo_ = 0;
};

} // namespace vboard
