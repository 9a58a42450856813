// The real machine behind the driver library's calls: who it is, whether
// write-class accesses may reach it, and every access the contract offers,
// each through the kernel interface it was built with.
//
// Safe by default: on a machine that is not the supported board every port
// write, SMI and MSR write is refused as a failed call and physical memory is
// mapped copy-on-write, so that nothing the libraries store reaches a device.
// Writes are allowed there only when the host asks for them explicitly
// (--hardware-writes, or NEXD_HARDWARE_WRITES=1). Every write-class access
// that reaches the hardware is appended to the write log.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/hardware/kernel.h"

namespace hardware {

// The one board the libraries are made for, as the firmware names it.
struct BoardIdentity {
    const char* boardVendor; // DMI board_vendor
    const char* boardName;   // DMI board_name
    const char* oemId;       // ACPI OEMID of the FADT, blanks trimmed
    const char* oemTableId;  // ACPI OEM Table ID of the FADT, blanks trimmed
};
inline constexpr BoardIdentity kSupportedBoard { "KITE RACING", "M410-MAXI NET R2", "KITE", "M410MAXI" };

// What the machine says about itself.
struct MachineIdentity {
    std::string boardVendor;
    std::string boardName;
    std::string oemId;
    std::string oemTableId;

    [[nodiscard]] bool Is(const BoardIdentity& board) const;
    // "VENDOR NAME (ACPI OEM OEMID/TABLEID)", with "?" for what is unknown.
    [[nodiscard]] std::string Describe() const;
};

struct MachineOptions {
    bool allowWrites = false; // lift the refusal on a machine that is not the supported board
    std::string writeLog;     // empty: DefaultWriteLogPath()
    const BoardIdentity* supported = &kSupportedBoard;
};

// $NEXD_HARDWARE_LOG, else $XDG_STATE_HOME/nexd-hardware/writes.log (by
// default ~/.local/state/nexd-hardware/writes.log).
[[nodiscard]] std::string DefaultWriteLogPath();
// The options a process gets from its environment: NEXD_HARDWARE_WRITES=1
// allows writes, NEXD_HARDWARE_LOG names the log.
[[nodiscard]] MachineOptions OptionsFromEnvironment();

// The processor MSR reads and writes go to (see docs/platform.md).
inline constexpr unsigned kMsrCpu = 0;

class Machine final {
public:
    Machine(Kernel kernel, MachineOptions options);
    ~Machine();
    Machine(const Machine&) = delete;
    Machine& operator=(const Machine&) = delete;

    [[nodiscard]] const MachineIdentity& Identity() const { return identity_; }
    [[nodiscard]] bool IsSupportedBoard() const { return supported_; }
    // Whether write-class accesses reach the hardware.
    [[nodiscard]] bool WritesEnabled() const { return writesEnabled_; }
    [[nodiscard]] const std::string& WriteLogPath() const { return options_.writeLog; }
    // Write-class accesses refused so far.
    [[nodiscard]] uint64_t RefusedWrites() const;
    // What the process lacks to run on this machine ("" when nothing): not
    // root / no CAP_SYS_RAWIO, kernel lockdown, no /dev/mem, no port access.
    [[nodiscard]] std::string MissingRights() const;
    // Why MSR access fails ("" when it works).
    [[nodiscard]] std::string MsrProblem();

    // The contract (common/platform.h), with its results.
    int GetPortVal(uint16_t port, uint32_t* value, uint8_t size);
    int SetPortVal(uint16_t port, uint32_t value, uint8_t size);
    int SetPortValReg(uint16_t port, uint32_t value, uint8_t size, uint32_t regs[7]);
    int ReadMsr(uint32_t index, uint32_t value[2]);
    int WriteMsr(uint32_t index, uint32_t value[2]);
    void* MapPhysToLin(uint64_t physical, uint32_t length, void** handle);
    int UnmapPhysicalMemory(void* handle, void* linear);
    uint64_t AllocatePhysMemory(uint32_t size, void** handle);
    int FreePhysMemory(void* handle);
    void Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4]);
    // GetSystemFirmwareTable for provider "ACPI": the table's length (copied
    // only when it fits), 0 when there is no such table.
    uint32_t FirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size);
    [[nodiscard]] uint64_t MonotonicMs() const { return kernel_.monotonicMs(); }
    void SleepMs(uint32_t ms) const { kernel_.sleepMs(ms); }

    // Open mappings and buffers, for leak checks.
    [[nodiscard]] size_t OpenMappings() const;
    [[nodiscard]] size_t OpenBuffers() const;

private:
    struct Mapping;
    struct Buffer;

    [[nodiscard]] bool PortsReady();
    [[nodiscard]] bool WriteAllowed();
    [[nodiscard]] bool LogWrite(const std::string& what);
    [[nodiscard]] std::string MsrPath() const;
    [[nodiscard]] bool MsrReady();
    [[nodiscard]] std::optional<uint64_t> PhysicalOf(const void* address) const;
    [[nodiscard]] std::string ReadText(const std::string& path) const;
    [[nodiscard]] std::vector<uint8_t> ReadTable(uint32_t signature) const;

    Kernel kernel_;
    MachineOptions options_;
    MachineIdentity identity_;
    bool supported_ = false;
    bool writesEnabled_ = false;

    mutable std::mutex mutex_;
    std::mutex logMutex_;
    std::optional<bool> ports_;
    std::optional<bool> msr_;
    std::string msrProblem_;
    int memFd_ = -1;
    uint64_t refused_ = 0;
    std::map<void*, Mapping*> mappings_;
    std::map<void*, Buffer*> buffers_;
};

} // namespace hardware
