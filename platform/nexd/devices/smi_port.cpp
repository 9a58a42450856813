/*
 * Serves two ports, one that triggers firmware handlers and one that is a plain scratch byte. A
 * control write and a direct Raise take the same path: update the registers, log the event, then
 * run the handler synchronously. Register values and the count are shared, while handlers and log
 * belong to the object.
 */
#include "platform/nexd/devices/smi_port.h"

#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {

namespace {
enum class ApmPort : uint16_t {
    Control = 0, // APM_CNT
    Status = 1,  // APM_STS
};
}

SmiPort::SmiPort(Board& board, const nlohmann::json& description)
    : Device(board, "smi")
    , port_(static_cast<uint16_t>(ParseU64(description, "port", 0xB2)))
    , regs_(Shared<Registers>())
{
    board.Ports().Claim("smi", port_, 2,
        PortOps::Bytes(
            [this](uint16_t offset) -> uint8_t {
                return ApmPort(offset) == ApmPort::Control ? regs_.control : regs_.status;
            },
            [this](uint16_t offset, uint8_t value) {
                if (ApmPort(offset) == ApmPort::Status) {
                    regs_.status = value;
                    return;
                }
                Raise(value);
            }));
}

void SmiPort::Register(uint8_t command, std::string name, SmiHandler handler)
{
    if (handlers_.count(command))
        throw std::runtime_error(fmt::format("SMI command {:#04x} is taken by {}", command, handlers_[command].name));
    handlers_[command] = Entry { std::move(name), std::move(handler) };
}

void SmiPort::Unregister(uint8_t command) { handlers_.erase(command); }

void SmiPort::Raise(uint8_t command)
{
    CpuRegisters& cpu = board_.Registers();
    // The OUT that raised the SMI sent AL.
    cpu.eax = (cpu.eax & ~0xFFu) | command;
    regs_.control = command;
    regs_.smiCount++;
    auto it = handlers_.find(command);
    if (log_.size() >= kLogLimit)
        log_.pop_front();
    // Logged before the handler runs, so the record keeps the registers as they went in.
    log_.push_back({ command, regs_.status, it != handlers_.end(), cpu, board_.Clock().Now() });
    if (it != handlers_.end()) {
        // The handler gets the board's registers by reference, so its results land there, but
        // status is a copy: changing it does not change the port.
        SmiContext context { board_, cpu, command, regs_.status };
        it->second.handler(context);
    }
}

// Handlers and the log survive a reset.
void SmiPort::Reset() { regs_ = Registers {}; }

nlohmann::json SmiPort::Status() const
{
    nlohmann::json handlers = nlohmann::json::object();
    for (auto& [command, entry] : handlers_)
        handlers[fmt::format("{:#04x}", command)] = entry.name;
    return { { "port", port_ }, { "smi_count", regs_.smiCount }, { "last_command", regs_.control }, { "handlers", handlers } };
}

} // namespace vboard
