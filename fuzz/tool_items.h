// Items for the tool-side fuzz targets: a small catalogue of the shapes the
// plug-in registers (an option list, a voltage grid, a plain index, a turbo
// ratio with its core select, a temperature reading, a list-valued voltage),
// answered from memory so that the targets run without a board.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "tools/boardctl/host.h"

namespace fuzz {

inline const char* const kLevels[] = { "Level 1", "Level 2", "Level 3", "Level 4", "" };

// Seven words per sub-item (key, value, flags, default, rangeStart, step,
// count), ended by -1: what the adaptive voltages answer.
inline const uint32_t kSubItems[] = {
    0, 0, 0, 0, 0xFD000000u | 0xFFFC18u, 1, 2000, // offset, -1000 mV .. 999 mV
    1, 0, 0, 0, 0xFD000000u, 1, 1720,             // target, 0 .. 1719 mV
    2, 0, 0, 0, 0, 0, 2,                          // mode, plain index
    0xFFFFFFFFu,
};

inline void InfoOptions(void* p) { *static_cast<ITEM_DESCRIPTOR*>(p) = ITEM_DESCRIPTOR { .id = 0x0E080020, .name = "CPU Load-line Calibration", .rangeCount = 5, .optionNames = kLevels }; }
inline void InfoVoltage(void* p) { *static_cast<ITEM_DESCRIPTOR*>(p) = ITEM_DESCRIPTOR { .id = 0x0E020010, .name = "DRAM Voltage", .rangeStart = 0xFD000000u | 1000, .rangeStep = 5, .rangeCount = 161 }; }
inline void InfoPlain(void* p) { *static_cast<ITEM_DESCRIPTOR*>(p) = ITEM_DESCRIPTOR { .id = 0x01060005, .name = "Package C State Limit", .rangeCount = 9 }; }
inline void InfoRatio(void* p) { *static_cast<ITEM_DESCRIPTOR*>(p) = ITEM_DESCRIPTOR { .id = 0x01010012, .name = "Performance Core Ratio", .rangeStart = 8, .rangeStep = 1, .rangeCount = 58 }; }
inline void InfoSelect(void* p) { *static_cast<ITEM_DESCRIPTOR*>(p) = ITEM_DESCRIPTOR { .id = 0x01060013, .name = "Performance Core Select", .rangeCount = 8 }; }
inline void InfoTemperature(void* p) { *static_cast<ITEM_DESCRIPTOR*>(p) = ITEM_DESCRIPTOR { .id = 0x04030001, .name = "CPU", .flags = ITEM_FLAG_MONITOR, .displayMin = 0, .displayMax = 120 }; }
inline void InfoBoardTemperature(void* p) { *static_cast<ITEM_DESCRIPTOR*>(p) = ITEM_DESCRIPTOR { .id = 0x04030002, .name = "MotherBoard", .flags = ITEM_FLAG_MONITOR, .displayMin = 0, .displayMax = 120 }; }
inline void InfoList(void* p) { *static_cast<ITEM_DESCRIPTOR*>(p) = ITEM_DESCRIPTOR { .id = 0x030D0022, .name = "CPU System Agent Voltage(Adaptive)" }; }

inline void GetPlain(void* p)
{
    auto* s = static_cast<ITEM_STATUS*>(p);
    s->status = STS_SUCCESS;
    s->value = 2;
}

inline void GetList(void* p)
{
    auto* s = static_cast<ITEM_STATUS*>(p);
    if (!s->data || s->dataSize < sizeof kSubItems) {
        s->status = STS_BUFFER_TOO_SMALL;
        s->dataSize = sizeof kSubItems;
        return;
    }
    std::memcpy(s->data, kSubItems, sizeof kSubItems);
    s->dataSize = sizeof kSubItems;
    s->status = STS_SUCCESS;
}

inline void SetNothing(void* p) { static_cast<ITEM_STATUS*>(p)->status = STS_SUCCESS; }

inline const boardctl::Catalogue& ToolCatalogue()
{
    static const qelma::Registration registrations[] = {
        { InfoOptions, GetPlain, SetNothing },
        { InfoVoltage, GetPlain, SetNothing },
        { InfoPlain, GetPlain, SetNothing },
        { InfoRatio, GetPlain, SetNothing },
        { InfoSelect, GetPlain, SetNothing },
        { InfoTemperature, GetPlain, SetNothing },
        { InfoBoardTemperature, GetPlain, SetNothing },
        { InfoList, GetList, SetNothing },
    };
    static const boardctl::Catalogue catalogue = boardctl::Catalogue::FromRegistrations(registrations);
    return catalogue;
}

} // namespace fuzz
