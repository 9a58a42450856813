// Whether the hardware monitor that `boardctl sensors` reads is there. The
// readings are plain port reads that answer something on any machine: ports
// where no chip answers read all ones. So, before any reading is shown, the
// Super I/O chip that carries the monitor must answer a chip id, and the
// monitor's bank-select register must take the bank written to it.
#pragma once

#include <cstdint>
#include <string>

namespace boardctl {

struct MonitorChip {
    bool identified = false;
    bool idRead = false;       // the id sequence ran (its port writes were allowed)
    uint16_t chipId = 0xFFFF;  // as read
    bool monitorAnswers = false;
    std::string problem;       // why the readings are not shown; empty when identified
};

// Takes the ACPI global lock (the firmware shares the chip), enters the
// Super I/O's configuration mode, reads its chip id and leaves; then selects
// monitor bank 0 and reads the bank-select register back.
[[nodiscard]] MonitorChip IdentifyMonitorChip();

} // namespace boardctl
