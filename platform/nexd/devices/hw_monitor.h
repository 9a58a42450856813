// The hardware-monitor chip: banked registers behind index/data ports
// 0x295/0x296, and the sensor window at ports 0x0A00-0x0AFF, where port
// 0x0A00 + r reads sensor register r.
//
//   0x4E          bank select (bits 3-0; bits 7-4 plain), the same byte in
//                 every bank
//   fan control   in each fan header's control bank: 0x00 first source
//   banks         (bits 4-0), 0x1D second, 0x1E third, 0x1F bit 0 multi-source
//                 enable; bits 7-5 of the source registers are plain
//   bank 0x0C     0x2F, 0x31, 0x35, 0x37, 0x39: the graphics card's
//                 temperature as the host feeds it (0x2F is the one used, as
//                 source 0x0B)
//   banks 0, 3    the sensor registers read live as in the window
// Every other register is a plain byte.
//
// The sensor window reads the sensor model (sensor_model.h) at board time;
// its writes are ignored. A fan's speed follows its header: the sources of
// its control bank, the header's PWM/DC mode and its low-speed switch.
//
// A register access (an index write, then the data port; a bank select is
// part of the access that follows it) belongs to the agent (process) that
// wrote the index: another agent's accesses of the two ports wait until the
// owner's data access of a register other than the bank select ends it. An
// owner that died leaves nothing to undo: the next access selects its bank.
//
// Named faults: "hw_monitor.absent", the chip does not answer (both ports and
// the window read all ones, writes are lost); "hw_monitor.registers", an
// object {"0x71": "0x2D", ...} of sensor registers that read as given.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/devices/sensor_model.h"

namespace vboard {

class FanHeaders;

class PLATFORM_IMPORT HwMonitor final : public Device {
public:
    static constexpr uint16_t kIndexPort = 0x295;
    static constexpr uint16_t kSensorWindow = 0x0A00;
    static constexpr uint8_t kBankSelect = 0x4E;
    static constexpr uint8_t kBanks = 16;
    static constexpr uint8_t kGpuBank = 0x0C;
    static constexpr uint8_t kGpuTemperatureReg = 0x2F;
    static constexpr uint8_t kGpuSelector = 0x0B;
    enum FanControlReg : uint8_t {
        kFirstSource = 0x00,
        kSecondSource = 0x1D,
        kThirdSource = 0x1E,
        kMultiSource = 0x1F, // bit 0
    };

    // description: the sensor model's, plus {"banks": {"0x02": {"0x00": "0x5C"}}}
    // for power-on register values. headers may be null (no fan headers).
    HwMonitor(Board& board, const nlohmann::json& description, const FanHeaders* headers);

    [[nodiscard]] uint8_t Reg(uint8_t bank, uint8_t reg) const;
    void SetReg(uint8_t bank, uint8_t reg, uint8_t value);
    [[nodiscard]] uint8_t BankSelect() const { return regs_.bankSelect; }
    [[nodiscard]] const Hold& AccessHold() const { return access_; }
    // Sensor register reg as the window reads it now.
    [[nodiscard]] uint8_t SensorRegister(uint8_t reg) const;
    // The temperature sources a control bank selects (one, or three in
    // multi-source mode).
    [[nodiscard]] std::vector<uint8_t> Selectors(uint8_t bank) const;

    [[nodiscard]] const SensorModel& Model() const { return model_; }
    [[nodiscard]] SensorModel::Inputs Inputs() const;

    // Bank register accesses this process made through the ports, in order.
    struct Access {
        bool write;
        uint8_t bank;
        uint8_t reg;
        uint8_t value;
    };
    [[nodiscard]] const std::vector<Access>& Log() const { return log_; }
    void ClearLog() { log_.clear(); }

    void Reset() override;
    [[nodiscard]] nlohmann::json Status() const override;

private:
    struct Registers {
        uint8_t banks[kBanks][256];
        uint8_t bankSelect;
        uint8_t index;
        uint8_t reserved[6];
    };
    static_assert(sizeof(Registers) == 16 * 256 + 8);

    [[nodiscard]] bool Absent() const;
    [[nodiscard]] uint8_t Bank() const { return regs_.bankSelect & 0x0F; }
    [[nodiscard]] uint8_t ReadData();
    void WriteData(uint8_t value);
    void EndAccess();

    nlohmann::json description_;
    SensorModel model_;
    const FanHeaders* headers_;
    Registers& regs_;
    Hold access_;
    std::vector<Access> log_;
};

} // namespace vboard
