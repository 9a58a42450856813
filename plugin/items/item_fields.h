// The fields of the firmware setup variables that the items use, one entry
// per row of items.def: the field an item reads and writes, the field it
// reaches itself, and the firmware settings of a fan header. The board's
// variables must hold all of them.
#pragma once

#include <stdint.h>

#include "plugin/core/setup_variables.h"
#include "plugin/items/fan/fan_headers.h"

// size bytes at offset of variable; size 0: the item uses no field.
struct ItemField {
    uint32_t itemId;
    SetupVariableId variable;
    uint32_t offset;
    uint8_t size;
};

// By slot.
inline constexpr ItemField kItemFields[] = {
#define ITEM(Id, Name, Descriptor, Class, Binding, ...) { Id, Binding },
#define PRIVATE_ITEM(Id, Class, Binding) { Id, Binding },
#define NONE SetupVariableId {}, 0, 0
#define VALUE(V) NONE
#define FIELD(Variable, Offset, Size) SetupVariableId::Variable, Offset, Size
#define FIELD_WITH(Variable, Offset, Size, ...) FIELD(Variable, Offset, Size)
#define TOUCHES(Variable, Offset, Size) FIELD(Variable, Offset, Size)
#define REGISTER(Width) NONE
// The detected fan type; the header's Control byte is the field of its fan control item.
#define FAN_MODE(FanIndex, Report) FIELD(OrvoFanSetupFeatures, FanDetectModeOffset(kFanHeaders[FanIndex].fanNumber), 1)
#define FAN_SWITCH(FanIndex, Mask, ReleasesHold) NONE
#define SENSOR(Register) NONE
#define FAN_SENSOR(Register, FanIndex) FIELD(OrvoVentoSetupData, FanLowLimitOffset(FanIndex), 1)
#define VOLTAGE_SENSOR(Register, MinCount, C0, C1, C2) NONE
#define ARGS(...) NONE
#define ITEM_ROWS_ALL
#include "plugin/core/items.def"
};
