// The firmware's secure-flash services on the SMI port: 0x1E capability,
// 0x1D load one chunk of a capsule, 0x1F verify the staged capsule. The
// request buffer's address arrives in EBX (low half) and ECX (high half).
//
// CMOS register 0x78 is the firmware's capsule register. A secure load that
// starts marks it "loaded" (0xA5) and drops any capsule still pending: the
// host is now checking a new capsule. A verification while it still reads
// "loaded" is the host checking the capsule it has just loaded, before its
// own checks of the installed firmware; it stages nothing. A host ends every
// run by disabling the flash, which writes 0 there; a verification after that
// is the host handing over a capsule it has finished checking: the firmware
// keeps the capsule in the board directory and marks the register "pending"
// (0xC5). A host that then enables the flash writes it itself, and the
// pending capsule is dropped (flash service 0x20); one still pending at the
// next power cycle is written into the flash by the firmware
// (firmware-driven update). The handed-over capsule stays in memory until the
// board closes or the process exits, and only one still pending then is
// written to the board directory: a host that goes on to write the flash
// itself costs no 16 MiB file. NOTE: a host killed right after handing a
// capsule over loses it, as a crash before the capsule reached the disk would.
//
// Verification checks the capsule's digest and its identity: the
// identification block of its image must name the model, customer and
// project code of the installed firmware (of the board itself when the
// installed image has lost its identification block, as an interrupted
// update leaves it), as a signature check on a real board ties the image to
// the board's key.
//
// The capability answer's third byte is the firmware's read-back policy: bit 0
// set when the firmware lets a host read the flash back (description
// "allow_read_back"; a board with secure flash refuses it by default).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "fwupdate/smi_records.h"
#include "fwupdate/veld.h"
#include "platform/nexd/board.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/firmware_image.h"

namespace vboard {

class PLATFORM_IMPORT SecureFlash final : public Device {
public:
    enum Command : uint8_t {
        kLoad = fwupdate::kSmiSecureLoad,
        kCapability = fwupdate::kSmiSecureCapability,
        kVerify = fwupdate::kSmiSecureVerify,
    };
    static constexpr uint32_t kCapsuleSize = VELD_CAPSULE_SIZE;
    static constexpr uint32_t kChunkMax = 0x10000;
    static constexpr uint8_t kCmosPending = fwupdate::kCmosCapsule;
    static constexpr uint8_t kPendingMark = fwupdate::kCapsulePending;
    static constexpr uint8_t kLoadedMark = fwupdate::kCapsuleLoaded;
    static constexpr const char* kStagedName = "staged.cap";
    static constexpr uint32_t kCapabilityPolicyByte = fwupdate::kCapabilityPolicyByte;
    static constexpr uint8_t kPolicyReadBack = fwupdate::kPolicyReadBack;

    // Named faults: "secure_flash.refuse_chunk" (chunk index, or list of
    // them), "secure_flash.refuse_verify" (true).
    // description: {"enabled": true, "allow_read_back": false}; a board
    // without secure flash answers none of the three commands.
    SecureFlash(Board& board, const nlohmann::json& description);
    ~SecureFlash() override;

    // Whether the firmware's policy grants a host read-back of the flash.
    [[nodiscard]] bool ReadBackAllowed() const { return enabled_ && allowReadBack_; }

    // What the firmware did at the last power cycle: applied a pending capsule.
    [[nodiscard]] bool AppliedAtLastReset() const { return regs_.applied != 0; }
    [[nodiscard]] bool Pending();
    // Forgets a pending capsule: the host writes the flash itself.
    void DropPending();

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    // The requests as the update library lays them out.
    using LoadRequest = fwupdate::LoadRequest;
    using VerifyRequest = fwupdate::VerificationRequest;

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
    // Whether the identification block in an image's top 1 MiB names the
    // installed firmware (or the board).
    [[nodiscard]] bool IdentityMatches(std::span<const uint8_t> top) const;
    // Writes a handed-over capsule still pending into the board directory.
    void WriteHandedOver();
    // The devices of the boards open in this process: the exit handler
    // writes out their handed-over capsules.
    using LiveDevices = ExitList<SecureFlash, &SecureFlash::WriteHandedOver>;

    Registers& regs_;
    bool enabled_;
    bool allowReadBack_;
    // The firmware's memory for a staged capsule. It is the board's, not the
    // host program's: on Linux an anonymous memory file that each chunk is
    // written into as it arrives, so staging 16 MiB costs the host process
    // no resident memory, as firmware memory costs a real host none;
    // elsewhere a buffer.
    class Staging {
    public:
        Staging() = default;
        Staging(const Staging&) = delete;
        Staging& operator=(const Staging&) = delete;
        ~Staging();
        [[nodiscard]] bool Write(uint32_t offset, std::span<const uint8_t> bytes);
        [[nodiscard]] bool Read(uint32_t offset, std::span<uint8_t> out) const;
        // Keeps the staged capsule (kCapsuleSize bytes) as a file of the board directory.
        [[nodiscard]] bool Save(BoardDir& dir, const std::string& name) const;

    private:
#if defined(_WIN32)
        std::unique_ptr<uint8_t[]> bytes_;
#else
        int fd_ = -1;
#endif
    };
    // The staged capsule read back whole (a power cycle applies it).
    [[nodiscard]] std::optional<std::vector<uint8_t>> StagedCapsule() const;

    // The capsule being staged by this process (not cleared, as every byte is
    // loaded before it is verified), its digest as the chunks arrive, and how
    // far it is loaded.
    Staging staging_;
    std::unique_ptr<firmware::CapsuleDigest> digest_;
    uint32_t stagedUpTo_ = 0;
    // Whether the staged capsule's digest matches, once its last chunk is
    // in: only a load changes the staged bytes, so a second verification of
    // the same capsule (the update run after its validation run) needs no
    // digest again.
    mutable std::optional<bool> digestMatches_;
    // staging_ is handed over and not yet in the board directory.
    bool unwritten_ = false;
};

} // namespace vboard
