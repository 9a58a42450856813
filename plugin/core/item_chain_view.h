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

#define ITEM(Id, Name, Descriptor, Class, Binding) &RowBuilder<Id, Descriptor, Class Binding>,
#define PRIVATE_ITEM(Id, Class, Binding) &PrivateBuilder<Id, Class Binding>,

// The constructor arguments after the descriptor, each with its comma.
#define NONE
#define VALUE(V) , V
#define FIELD(Variable, Offset, Size) , Size, Offset
#define FIELD_WITH(Variable, Offset, Size, ...) , Size, Offset, __VA_ARGS__
#define TOUCHES(Variable, Offset, Size)
#define REGISTER(Width)
#define FAN_MODE(FanIndex, Report) , FanIndex, Report
#define FAN_SWITCH(FanIndex, Mask, ReleasesHold) , FanIndex, Mask, ReleasesHold
#define SENSOR(Register) , Register
#define FAN_SENSOR(Register, FanIndex) , Register, FanLowLimitOffset(FanIndex)
#define VOLTAGE_SENSOR(Register, MinCount, C0, C1, C2) , Register, MinCount, C0, C1, C2
#define ARGS(...) , __VA_ARGS__

#include "plugin/core/items.def"
