/*
 * Keeps the items that plug-ins register in one process-wide list, which Register appends to and
 * the host reads or clears.
 */
#include "platform/qelma/qelma_host.h"

namespace qelma {
namespace {
std::vector<Registration>& Store()
{
    // Built on first use, so Register works even during static initialisation.
    static std::vector<Registration> registrations;
    return registrations;
}
} // namespace

const std::vector<Registration>& Registered() { return Store(); }
void ClearRegistrations() { Store().clear(); }

} // namespace qelma

extern "C" PLATFORM_IMPORT int PLATFORM_CALL Register(ItemInfoCallback info, ItemGetCallback get, ItemSetCallback set)
{
    qelma::Store().push_back({ info, get, set });
    return 1;
}
