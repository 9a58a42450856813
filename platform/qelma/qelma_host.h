// Host side of the QELMA stand-in: what a host reads back after a plug-in has
// registered its items.
#pragma once

#include <cstddef>
#include <vector>

#include "common/platform.h"

namespace qelma {

struct Registration {
    ItemInfoCallback info;
    ItemGetCallback get;
    ItemSetCallback set;
};

// Every Register call so far, in registration order.
[[nodiscard]] PLATFORM_IMPORT const std::vector<Registration>& Registered();
PLATFORM_IMPORT void ClearRegistrations();

} // namespace qelma
