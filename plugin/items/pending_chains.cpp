// The chains of groups whose items are not built yet: each stays empty until
// its group lands in plugin/items/<group>/, which then defines the chain and
// deletes its line here.
#include "plugin/core/item_chains.h"

