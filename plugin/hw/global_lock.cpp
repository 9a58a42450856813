#include "plugin/hw/global_lock.h"

#include "common/acpi.h"
#include "common/bytes.h"
#include "common/io.h"
#include "common/platform.h"

namespace {

// Read from the FADT once it could be read; 0 until then.
constinit uint32_t g_facsAddress = 0;

uint32_t FacsAddress()
{
    if (g_facsAddress == 0 && ReadAcpiTable(acpi::kSignatureFacp, g_FadtCopy, sizeof g_FadtCopy))
        g_facsAddress = LoadLe32(g_FadtCopy + acpi::kFadtFirmwareCtrl);
    return g_facsAddress;
}

// The lock word is shared with the firmware: every exchange is a locked one.
bool CompareExchange(uint32_t* word, uint32_t* expected, uint32_t desired)
{
    return __atomic_compare_exchange_n(word, expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
}

uint32_t* LockWord(const ScopedMapping& facs)
{
    return reinterpret_cast<uint32_t*>(facs.Data() + global_lock::kFacsLockWord);
}

// Set once GBL_EN stayed clear for a whole wait of the acquire; cleared when
// it is seen set.
constinit bool g_gblEnMissing = false;

bool GblEnSet(uint16_t port)
{
    return (IoReadWord(static_cast<uint16_t>(port + global_lock::kPm1EnableRegister)) & global_lock::kGblEn) != 0;
}

bool GlobalLockEnabled()
{
    if (g_gblEnMissing) {
        uint16_t const port = GetPm1aEventPort();
        if (port == 0 || !GblEnSet(port))
            return false;
        g_gblEnMissing = false;
        return true;
    }
    if (WaitGlobalLockEnable(global_lock::kEnableTries))
        return true;
    g_gblEnMissing = GetPm1aEventPort() != 0;
    return false;
}

// Sets bits of one byte of the PM1a event block.
void SetPortBits(uint16_t port, uint8_t bits) { IoWriteByte(port, IoReadByte(port) | bits); }

} // namespace

uint32_t WaitGlobalLockEnable(uint32_t tries)
{
    uint16_t const port = GetPm1aEventPort();
    if (port == 0)
        return 0;
    if (GblEnSet(port))
        return 1;
    for (uint32_t rereads = 0;; ++rereads) {
        Sleep(1);
        if (tries != 0 && rereads >= tries)
            return 0;
        if (GblEnSet(port))
            return 1;
    }
}

uint32_t AcquireGlobalLock(uint32_t tries)
{
    if (!GlobalLockEnabled())
        return 0;
    uint32_t const facsAddress = FacsAddress();
    if (facsAddress == 0)
        return 0;
    ScopedMapping facs(facsAddress, global_lock::kFacsMapLength);
    if (!facs)
        return 0;
    uint32_t* const word = LockWord(facs);

    uint32_t expected = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    for (uint32_t attempt = 1; tries == 0 || attempt <= tries; ++attempt) {
        // Owned already: only mark ourselves as waiting.
        uint32_t const desired = (expected & global_lock::kOwned) ? global_lock::kOwned | global_lock::kPending
                                                                  : global_lock::kOwned;
        uint32_t const replaced = expected;
        if (CompareExchange(word, &expected, desired)) {
            if (!(replaced & global_lock::kOwned))
                return 1;
            expected = desired;
        }
        // On a failed exchange expected now holds the word's actual value.
        if (tries == 0 || attempt < tries)
            Sleep(1);
    }
    return 0;
}

void ReleaseGlobalLock()
{
    uint32_t const facsAddress = FacsAddress();
    if (facsAddress == 0)
        return;
    ScopedMapping facs(facsAddress, global_lock::kFacsMapLength);
    if (!facs)
        return;
    uint32_t* const word = LockWord(facs);

    uint32_t replaced = __atomic_load_n(word, __ATOMIC_SEQ_CST);
    while (!CompareExchange(word, &replaced, replaced & ~(global_lock::kOwned | global_lock::kPending))) {
    }
    if (!(replaced & global_lock::kPending))
        return;
    // Someone waits: tell the firmware the lock is free.
    uint16_t const port = GetPm1aEventPort();
    if (port == 0)
        return;
    SetPortBits(static_cast<uint16_t>(port + global_lock::kPm1EnableLow), global_lock::kGblStsOrEn);
    SetPortBits(static_cast<uint16_t>(port + global_lock::kPm1StatusLow), global_lock::kGblStsOrEn);
    SetPortBits(static_cast<uint16_t>(port + global_lock::kSmiEnableLow), global_lock::kBiosRelease);
}
