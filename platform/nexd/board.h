// The virtual board: the buses, board memory, board time, faults and devices
// of one board directory, assembled by the board recipe (recipe.cpp) from the
// board's description.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/platform.h"
#include "platform/nexd/address_space.h"
#include "platform/nexd/board_dir.h"
#include "platform/nexd/clock.h"
#include "platform/nexd/device.h"
#include "platform/nexd/faults.h"
#include "platform/nexd/hold.h"
#include "platform/nexd/msr_bus.h"
#include "platform/nexd/port_bus.h"

namespace vboard {

class SmiPort;

// The processor registers an SMI handler sees. SetPortValReg loads its seven
// values in this order: EAX, EBX, ECX, EDX, ESI, EDI, EBP. The port write
// itself is an OUT of AL, so EAX's low byte then holds the byte written.
struct CpuRegisters {
    uint32_t eax, ebx, ecx, edx, esi, edi, ebp;
};
static_assert(sizeof(CpuRegisters) == 7 * 4);

class PLATFORM_IMPORT Board {
public:
    // Opens an existing board directory; null with *error on failure. Every
    // store is read and checked on the way (see StoreMode).
    static std::unique_ptr<Board> Open(const std::filesystem::path& dir, std::string* error,
        StoreMode mode = StoreMode::Check);
    ~Board();
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    [[nodiscard]] const std::filesystem::path& Path() const { return dir_->Path(); }
    // The effective description: the built-in default with the board's own
    // description merged over it.
    [[nodiscard]] const nlohmann::json& Description() const { return description_; }

    [[nodiscard]] BoardDir& Dir() { return *dir_; }
    [[nodiscard]] PortBus& Ports() { return ports_; }
    [[nodiscard]] AddressSpace& Memory() { return *memory_; }
    [[nodiscard]] MsrBus& Msrs() { return msrs_; }
    [[nodiscard]] CpuidTable& Cpuid() { return cpuid_; }
    [[nodiscard]] vboard::Clock& Clock() { return *clock_; }
    [[nodiscard]] vboard::Faults& Faults() { return faults_; }
    [[nodiscard]] CpuRegisters& Registers() { return registers_; }
    // The SMI command port device, where firmware handlers register.
    [[nodiscard]] SmiPort& Smi();

    // Builds a device; the recipe calls this once per device.
    template <typename T, typename... Args>
    T& Add(Args&&... args)
    {
        auto device = std::make_unique<T>(*this, std::forward<Args>(args)...);
        T& ref = *device;
        devices_.push_back(std::move(device));
        return ref;
    }
    [[nodiscard]] const std::vector<std::unique_ptr<Device>>& Devices() const { return devices_; }
    [[nodiscard]] Device* FindDevice(std::string_view name) const;
    template <typename T>
    [[nodiscard]] T* Find(std::string_view name) const { return dynamic_cast<T*>(FindDevice(name)); }
    template <typename T>
    [[nodiscard]] T* Find() const
    {
        for (auto& d : devices_) {
            if (auto* t = dynamic_cast<T*>(d.get()))
                return t;
        }
        return nullptr;
    }

    // Firmware-reserved memory for tables and buffers that firmware modules
    // publish (e.g. behind a DSDT name): carved in recipe order, so every
    // process gets the same addresses. Throws when the area is exhausted.
    uint64_t CarveFirmwareMemory(uint64_t size, uint64_t align = 16);

    // Every NEXD call starts here: catches up with a power cycle made by
    // another process and runs the board-time events that are due.
    void Enter();
    // A power cycle: device registers back to power-on values, board time 0,
    // board memory rebuilt; non-volatile stores are kept.
    void PowerCycle();

    // Runs one device access atomically across processes: under the board
    // lock, once the device's hold (null: none) is not another live agent's.
    // Waits for a live owner at most kHoldWait; past that the access goes
    // ahead (and later accesses do not wait for that same hold again).
    template <typename F>
    decltype(auto) Exclusive(Hold* hold, F&& access)
    {
        std::optional<BoardDir::Lock> lock;
        AcquireFor(hold, lock);
        return access();
    }
    static constexpr std::chrono::milliseconds kHoldWait { 3000 };

    // A summary for `vboard show`.
    [[nodiscard]] nlohmann::json Status() const;

private:
    Board() = default;
    void Build();
    void PopulateMemory();
    void AcquireFor(Hold* hold, std::optional<BoardDir::Lock>& lock);

    std::unique_ptr<BoardDir> dir_;
    nlohmann::json description_;
    vboard::Faults faults_;
    std::unique_ptr<AddressSpace> memory_;
    PortBus ports_;
    MsrBus msrs_;
    CpuidTable cpuid_;
    std::unique_ptr<vboard::Clock> clock_;
    CpuRegisters registers_ {};
    std::vector<std::unique_ptr<Device>> devices_;
    SmiPort* smi_ = nullptr;
    uint64_t carveNext_ = 0;
    uint64_t carveEnd_ = 0;
    uint32_t seenPowerCycles_ = 0;
    // The hold this process stopped waiting for (owner and time taken).
    AgentId abandonedOwner_ {};
    uint64_t abandonedSince_ = 0;
};

// The board recipe: adds the board's devices from its description.
void BuildBoard(Board& board);

} // namespace vboard
