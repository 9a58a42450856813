// The rows of items.def as the builders of a chain. Included (once per
// chain) inside the chain's braces, after naming the chain's rows:
//
//   constinit const ItemBuilder kBootChain[] = {
//   #define ITEM_ROWS_BOOT
//   #include "plugin/core/item_chain_view.h"
//       nullptr,
//   };
//
// The chain's file defines the descriptors the rows name and includes the
// headers of the rows' classes.
//
// No include guard: every inclusion defines the macros afresh, and
// items.def removes them again.

#define ITEM(Id, Name, Descriptor, Class, Binding, ...) &RowBuilder<Id, Descriptor, Class, Binding>,
#define PRIVATE_ITEM(Id, Class, Binding) &PrivateRowBuilder<Id, Class, Binding>,

// What the row binds (item_rows in item_builder.h), then the constructor
// arguments after the descriptor.
#define NONE item_rows::Unbound
#define VALUE(V) item_rows::Unbound, V
#define FIELD(Variable, Offset, Size) item_rows::Field<SetupVariableId::Variable>, Size, Offset
#define FIELD_WITH(Variable, Offset, Size, ...) item_rows::Field<SetupVariableId::Variable>, Size, Offset, __VA_ARGS__
#define TOUCHES(Variable, Offset, Size) item_rows::Field<SetupVariableId::Variable>
#define REGISTER(Width) item_rows::Unbound
#define FAN_MODE(FanIndex, Report) item_rows::Unbound, FanIndex, Report
#define FAN_SWITCH(FanIndex, Mask, ReleasesHold) item_rows::Unbound, FanIndex, Mask, ReleasesHold
#define SENSOR(Register) item_rows::Unbound, Register
#define FAN_SENSOR(Register, FanIndex) item_rows::Unbound, Register, FanLowLimitOffset(FanIndex)
#define VOLTAGE_SENSOR(Register, MinCount, C0, C1, C2) item_rows::Unbound, Register, MinCount, C0, C1, C2
#define ARGS(...) item_rows::Unbound, __VA_ARGS__

#include "plugin/core/items.def"
