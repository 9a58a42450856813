// What the plug-in's rows (plugin/core/items.def) tell a host of each
// registered item: its class, the width of the firmware field or chip
// register behind its value, and whether it keeps no setting.
#pragma once

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace boardctl {

// Whether an item keeps no setting (its row's AtOnce column), and then what
// power-on applies instead of its value.
enum class AtOnce : uint8_t {
    No,            // no AtOnce: the item may keep a setting
    Nothing,       // AT_ONCE: power-on applies nothing of the item
    FirmwareSetup, // AT_ONCE_FIRMWARE_SETUP: the firmware's own setting, changed in its setup
};

struct ItemRow {
    uint32_t id;
    std::string_view className;
    uint8_t bytes; // 0: no width known
    AtOnce atOnce;
};

// A row's AtOnce column, which most rows leave out.
constexpr AtOnce AtOnceColumn() { return AtOnce::No; }
constexpr AtOnce AtOnceColumn(AtOnce atOnce) { return atOnce; }

inline constexpr ItemRow kItemRows[] = {
#define ITEM(Id, Name, Descriptor, Class, Binding, ...) { Id, #Class, Binding, AtOnceColumn(__VA_ARGS__) },
#define PRIVATE_ITEM(Id, Class, Binding)
#define AT_ONCE AtOnce::Nothing
#define AT_ONCE_FIRMWARE_SETUP AtOnce::FirmwareSetup
#define NONE 0
#define VALUE(V) 0
#define FIELD(Variable, Offset, Size) Size
#define FIELD_WITH(Variable, Offset, Size, ...) Size
#define TOUCHES(Variable, Offset, Size) 0
#define REGISTER(Width) Width
#define FAN_MODE(FanIndex, Report) 0
#define FAN_SWITCH(FanIndex, Mask, ReleasesHold) 0
#define SENSOR(Register) 0
#define FAN_SENSOR(Register, FanIndex) 0
#define VOLTAGE_SENSOR(Register, MinCount, C0, C1, C2) 0
#define ARGS(...) 0
#define ITEM_ROWS_ALL
#include "plugin/core/items.def"
};

// The row of a registered item; null for an id the plug-in does not register.
[[nodiscard]] constexpr const ItemRow* ItemRowOf(uint32_t id)
{
    for (const ItemRow& row : kItemRows)
        if (row.id == id)
            return &row;
    return nullptr;
}

// The classes bound to a firmware variable and nothing more: their items only
// store their value, which the firmware applies at power-on, and their set
// ignores SET_APPLY.
inline constexpr std::string_view kStoredSettingClasses[] = {
#define SETUP_VARIABLE(Class, Id, Name, Guid) #Class,
#define SETUP_VARIABLE_UNBOUND(Id, Name, Guid)
#include "plugin/core/setup_variables.def"
};

[[nodiscard]] constexpr bool IsStoredSettingClass(std::string_view className)
{
    return std::find(std::begin(kStoredSettingClasses), std::end(kStoredSettingClasses), className)
        != std::end(kStoredSettingClasses);
}

} // namespace boardctl
