/*
 * Turns the sign-magnitude code in each rail's register into millivolts. The codes live in the
 * shared bank that SmbusRegisterFile serves to the bus, while nominal voltage and step sit in
 * rails_, filled once by the constructor. OutputMv joins the two on each call, so a register write
 * shows in the next reading without further work.
 */
#include "platform/nexd/devices/rail_controller.h"

#include <fmt/format.h>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

// Each row gives command, reset value, writable mask and name. Mask 0x00 keeps the status at 0x01
// whatever is written; reset 0x00 puts a rail at nominal.
constexpr SmbusRegisterDefinition kRegisters[] = {
    { uint8_t(RailRegister::Status), 0x01, 0x00, "status" },
    { uint8_t(RailRegister::CpuInput), 0x00, 0xFF, "CPU input" },
    { uint8_t(RailRegister::PllTermination), 0x00, 0xFF, "PLL termination" },
    { uint8_t(RailRegister::Dram), 0x00, 0xFF, "DRAM" },
};

constexpr SmbusBlockDefinition kBlocks[] = {
    { 0x99, "VBRD" },    // manufacturer
    { 0x9A, "RAIL-3" },  // model
};

struct RailDefault {
    RailRegister reg;
    const char* name;
    int32_t nominalMv;
    int32_t stepMv;
};

constexpr RailDefault kRails[] = {
    { RailRegister::CpuInput, "cpu_input", 1800, 10 },
    { RailRegister::PllTermination, "pll_termination", 1050, 10 },
    { RailRegister::Dram, "dram", 1200, 5 },
};

} // namespace

// Device must be constructed first, since Shared<Bank>() is called on it to obtain the bank the
// register file refers to.
RailController::RailController(Board& board, const nlohmann::json& description)
    : Device(board, "rails")
    , SmbusRegisterFile(Shared<Bank>(), kRegisters, kBlocks)
{
    for (const RailDefault& d : kRails) {
        const nlohmann::json r = description.value(d.name, nlohmann::json::object());
        rails_.push_back({ d.reg, d.name, static_cast<int32_t>(ParseU64(r, "nominal_mv", uint64_t(d.nominalMv))),
            static_cast<int32_t>(ParseU64(r, "step_mv", uint64_t(d.stepMv))) });
    }
}

const RailController::Rail* RailController::Find(RailRegister reg) const
{
    for (const Rail& r : rails_) {
        if (r.reg == reg)
            return &r;
    }
    return nullptr;
}

int32_t RailController::OutputMv(RailRegister reg) const
{
    const Rail* rail = Find(reg);
    if (!rail)
        return 0;
    const uint8_t code = Register(reg);
    const int32_t steps = code & 0x7F;
    // With the defaults, CPU input code 0x85 gives 1800 - 5 * 10 = 1750 mV; 0x00 and 0x80 both
    // mean nominal.
    return rail->nominalMv + ((code & 0x80) ? -steps : steps) * rail->stepMv;
}

void RailController::Reset() { ResetRegisters(); }

nlohmann::json RailController::Status() const
{
    nlohmann::json rails = nlohmann::json::object();
    for (const Rail& r : rails_)
        rails[r.name] = { { "register", fmt::format("{:#04x}", uint8_t(r.reg)) }, { "code", fmt::format("{:#04x}", Register(r.reg)) },
            { "output_mv", OutputMv(r.reg) } };
    return { { "address", fmt::format("{:#04x}", kAddress) }, { "rails", rails }, { "writes", Writes() } };
}

} // namespace vboard
