// The APM control and status ports (0xB2 and 0xB3). A byte written to the
// control port raises a software SMI: the firmware handler registered for
// that command byte runs, with the processor registers and the board, before
// the write returns, so its answers are in memory when the caller goes on.
// Commands nobody handles are recorded and otherwise ignored.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "platform/nexd/board.h"

namespace vboard {

struct SmiContext {
    Board& board;
    CpuRegisters& regs;
    uint8_t command; // the byte written to the control port
    uint8_t status;  // the status port (0xB3) at the time of the SMI
};

using SmiHandler = std::function<void(SmiContext&)>;

struct SmiRecord {
    uint8_t command;
    uint8_t status;
    bool handled;
    CpuRegisters regs; // as loaded when the SMI was raised
    uint64_t boardTimeMs;
};

class PLATFORM_IMPORT SmiPort final : public Device {
public:
    // description: {"port": "0xB2"}
    SmiPort(Board& board, const nlohmann::json& description);

    // Registers the firmware handler of a command byte; throws when the byte
    // is taken.
    void Register(uint8_t command, std::string name, SmiHandler handler);
    void Unregister(uint8_t command);
    [[nodiscard]] bool Handles(uint8_t command) const { return handlers_.count(command) != 0; }

    // Raises an SMI as a write of command to the control port would.
    void Raise(uint8_t command);

    // The SMIs this process raised, oldest first (the last kLogLimit).
    [[nodiscard]] const std::deque<SmiRecord>& Log() const { return log_; }
    void ClearLog() { log_.clear(); }
    static constexpr size_t kLogLimit = 65536;

    [[nodiscard]] uint16_t Port() const { return port_; }
    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct Registers {
        uint8_t control; // APM_CNT: the last command byte
        uint8_t status;  // APM_STS: scratch byte shared with the firmware
        uint8_t reserved[2];
        uint32_t smiCount;
    };
    static_assert(sizeof(Registers) == 8);

    struct Entry {
        std::string name;
        SmiHandler handler;
    };

    uint16_t port_;
    Registers& regs_;
    std::map<uint8_t, Entry> handlers_;
    std::deque<SmiRecord> log_;
};

} // namespace vboard
