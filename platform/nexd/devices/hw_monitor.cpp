/*
 * Serves the index and data ports and the sensor window from shared banked registers and a sensor
 * model. An index write stores the register number and takes the access hold; the data port then
 * reaches Reg() or SetReg() in the selected bank, and EndAccess() decides whether the hold ends.
 * Reg() passes live sensor registers to SensorRegister(), which asks the model with the fan and
 * temperature state from Inputs(). Writes to a control bank or to the graphics temperature
 * register thus feed into later readings.
 */
#include "platform/nexd/devices/hw_monitor.h"

#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"
#include "platform/nexd/devices/fan_headers.h"

namespace vboard {
namespace {

// Offsets within the claimed pair: 0 is port 0x295, 1 is port 0x296.
enum class Port : uint16_t {
    Index = 0,
    Data = 1,
};

// Banks whose sensor registers read live, as in the window.
constexpr uint8_t kTemperatureAndFanBank = 0;
constexpr uint8_t kVoltageBank = 3;

// Only the low five bits select a source: 0xEB and 0x0B both mean source 0x0B.
constexpr uint8_t kSourceBits = 0x1F;
constexpr uint8_t kMultiSourceEnable = 0x01;

} // namespace

HwMonitor::HwMonitor(Board& board, const nlohmann::json& description, const FanHeaders* headers)
    : Device(board, "hw_monitor")
    , description_(description)
    , model_(description)
    , headers_(headers)
    , regs_(Shared<Registers>())
    , access_("register access", Shared<HoldRecord>("hold"), nullptr)
{
    board.Ports().Claim("hw_monitor", kIndexPort, 2,
        PortOps::Bytes(
            [this](uint16_t offset) -> uint8_t {
                if (Absent())
                    return 0xFF;
                if (Port(offset) == Port::Index)
                    return regs_.index;
                // The value is fetched before the hold ends; afterwards another agent may change
                // the shared index or bank.
                const uint8_t value = ReadData();
                EndAccess();
                return value;
            },
            [this](uint16_t offset, uint8_t value) {
                if (Absent())
                    return;
                if (Port(offset) == Port::Index) {
                    regs_.index = value;
                    access_.Take(board_.Clock().Now());
                } else {
                    WriteData(value);
                    EndAccess();
                }
            }),
        &access_);
    // The port address itself carries the register number, so the window needs neither index nor
    // hold.
    board.Ports().Claim("sensor_window", kSensorWindow, 0x100,
        PortOps::Bytes([this](uint16_t offset) -> uint8_t { return Absent() ? 0xFF : SensorRegister(uint8_t(offset)); },
            [](uint16_t, uint8_t) { }));
}

bool HwMonitor::Absent() const
{
    const nlohmann::json* fault = board_.Faults().Named(Fault::HwMonitorAbsent);
    return fault && fault->is_boolean() && fault->get<bool>();
}

// Keeps the hold across a bank select: index 0x4E, data 0x02, index 0x00, data is one access, and
// only the last step releases it. Releasing earlier would let another agent switch the bank in
// between.
void HwMonitor::EndAccess()
{
    if (regs_.index != kBankSelect)
        access_.Release();
}

uint8_t HwMonitor::ReadData()
{
    const uint8_t bank = Bank(), reg = regs_.index;
    const uint8_t value = Reg(bank, reg);
    log_.push_back({ false, bank, reg, value });
    return value;
}

void HwMonitor::WriteData(uint8_t value)
{
    // The bank is taken before the write, so a bank select is logged with the bank that was
    // selected before it.
    const uint8_t bank = Bank(), reg = regs_.index;
    log_.push_back({ true, bank, reg, value });
    SetReg(bank, reg, value);
}

uint8_t HwMonitor::Reg(uint8_t bank, uint8_t reg) const
{
    if (reg == kBankSelect)
        return regs_.bankSelect;
    // Port accesses mask the bank to 0-15, so only direct callers can get here; SetReg() drops
    // such writes.
    if (bank >= kBanks)
        return 0xFF;
    if (bank == kTemperatureAndFanBank || bank == kVoltageBank) {
        for (const auto& t : model_.Temperatures()) {
            if (bank == kTemperatureAndFanBank && t.reg == reg)
                return SensorRegister(reg);
        }
        for (const auto& f : model_.Fans()) {
            // A fan reading spans two consecutive registers, and both halves must come from the
            // model.
            if (bank == kTemperatureAndFanBank && (f.reg == reg || f.reg + 1 == reg))
                return SensorRegister(reg);
        }
        for (const auto& v : model_.Voltages()) {
            if (bank == kVoltageBank && v.reg == reg)
                return SensorRegister(reg);
        }
    }
    return regs_.banks[bank][reg];
}

// A write to a live sensor register is stored, but Reg() goes on returning the model's value for
// it.
void HwMonitor::SetReg(uint8_t bank, uint8_t reg, uint8_t value)
{
    if (reg == kBankSelect)
        regs_.bankSelect = value;
    else if (bank < kBanks)
        regs_.banks[bank][reg] = value;
}

uint8_t HwMonitor::SensorRegister(uint8_t reg) const
{
    // Forced registers take precedence over the model. The keys are text such as "0x71", so each
    // is parsed before the comparison.
    if (const nlohmann::json* forced = board_.Faults().Named(Fault::HwMonitorRegisters); forced && forced->is_object()) {
        for (auto& [key, value] : forced->items()) {
            if (ParseU64(nlohmann::json(key)) == reg)
                return static_cast<uint8_t>(ParseU64(value));
        }
    }
    return model_.Register(reg, board_.Clock().Now(), Inputs());
}

// The first source is present even without multi-source mode. A first-source register of 0x5C
// gives selector 0x1C, since 0x5C & 0x1F drops the upper bits.
std::vector<uint8_t> HwMonitor::Selectors(uint8_t bank) const
{
    if (bank >= kBanks)
        return {};
    const uint8_t* r = regs_.banks[bank];
    std::vector<uint8_t> selectors { uint8_t(r[kFirstSource] & kSourceBits) };
    if (r[kMultiSource] & kMultiSourceEnable) {
        selectors.push_back(r[kSecondSource] & kSourceBits);
        selectors.push_back(r[kThirdSource] & kSourceBits);
    }
    return selectors;
}

// The callbacks capture this object and read the registers when called, so the result must not
// outlive the monitor.
SensorModel::Inputs HwMonitor::Inputs() const
{
    SensorModel::Inputs inputs;
    inputs.drive = [this](int header) {
        SensorModel::Drive drive;
        // A fan tied to no known header gets a default drive, with no selectors from a control
        // bank.
        if (!headers_ || header < 0 || size_t(header) >= headers_->Headers().size())
            return drive;
        const auto& h = headers_->Headers()[size_t(header)];
        if (h.controlBank != FanHeaders::kNoControlBank)
            drive.selectors = Selectors(h.controlBank);
        drive.pwm = headers_->Pwm(size_t(header));
        drive.lowSpeed = headers_->LowSpeed(size_t(header));
        return drive;
    };
    inputs.externalCelsius = [this](uint8_t selector) -> std::optional<double> {
        if (selector != kGpuSelector)
            return std::nullopt;
        // The byte is a signed temperature: 0xF6 reads as -10 degrees.
        return double(int8_t(regs_.banks[kGpuBank][kGpuTemperatureReg]));
    };
    return inputs;
}

void HwMonitor::Reset()
{
    // Clears everything first, so registers the description leaves out start at 0.
    regs_ = Registers {};
    access_.Reset();
    if (auto it = description_.find("banks"); it != description_.end()) {
        for (auto& [bank, registers] : it->items()) {
            const uint64_t b = ParseU64(nlohmann::json(bank));
            for (auto& [reg, value] : registers.items()) {
                const uint64_t r = ParseU64(nlohmann::json(reg));
                const uint64_t v = ParseU64(value);
                // Checked before the narrowing casts below, which would otherwise turn register
                // 0x100 into register 0.
                if (b >= kBanks || r > 0xFF || v > 0xFF)
                    throw std::runtime_error("hw_monitor: bank " + bank + " register " + reg + " is not a byte register");
                SetReg(uint8_t(b), uint8_t(r), uint8_t(v));
            }
        }
    }
}

nlohmann::json HwMonitor::Status() const
{
    nlohmann::json banks = nlohmann::json::object();
    if (headers_) {
        for (const auto& h : headers_->Headers()) {
            // This also skips headers without a control bank, whose marker 0xFF lies beyond the
            // last bank.
            if (h.controlBank >= kBanks)
                continue;
            nlohmann::json sources = nlohmann::json::array();
            for (uint8_t s : Selectors(h.controlBank))
                sources.push_back(fmt::format("{:#04x}", s));
            banks[h.name] = { { "bank", fmt::format("{:#04x}", h.controlBank) }, { "sources", sources } };
        }
    }
    return {
        { "bank_select", fmt::format("{:#04x}", regs_.bankSelect) },
        { "held", access_.Status() },
        { "gpu_celsius", int(int8_t(regs_.banks[kGpuBank][kGpuTemperatureReg])) },
        { "fan_control", banks },
        { "readings", model_.Readings(board_.Clock().Now(), Inputs()) },
    };
}

} // namespace vboard
