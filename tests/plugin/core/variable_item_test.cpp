/*
 * Drives items whose value is a field of a firmware variable, from get and set through the mailbox
 * request to the variable itself. Some tests install a fake firmware that records requests and
 * chooses the answers; others let the board serve them and then look at the variable, the SMI
 * count and the refusals. Stored items keep their first real value in a cache, while the LED item
 * keeps a packed code and writes it under the global lock. Faults are placed before or after an
 * item is built, and that order decides what the item already knows.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "plugin/core/variable_item.h"
#include "tests/plugin/hw/setup_board.h"

namespace {

using namespace setup_testing;

// Status starts as STS_UNSET and must be replaced by the item; the lock test below relies on
// seeing it survive.
ITEM_STATUS Record(int32_t value = 0, uint32_t setFlags = 0)
{
    ITEM_STATUS status = {};
    status.status = STS_UNSET;
    status.value = value;
    status.setFlags = setFlags;
    return status;
}

ITEM_STATUS Get(C_ITEM& item, int32_t value = 0)
{
    ITEM_STATUS status = Record(value);
    item.GetItem(&status);
    return status;
}

ITEM_STATUS Set(C_ITEM& item, int32_t value, uint32_t setFlags)
{
    ITEM_STATUS status = Record(value, setFlags);
    item.SetItem(&status);
    return status;
}

// The default is 0, so a field of 0 comes back with STS_IS_DEFAULT and a field of 1 without it.
constexpr ITEM_DESCRIPTOR kItem = { .id = 0x10080003, .name = "Fast Boot", .defaultValue = 0, .rangeCount = 2 };

// Looks at the board's variable and not at the item, so a cached value cannot hide a missing
// write.
uint8_t SetupByte(uint32_t offset) { return VariableData("Setup", kSetupGuidText).at(offset); }

using VariableItems = SetupBoard;

struct WidthCase {
    uint32_t size;
    uint32_t answer;
    int32_t value;
};

// The fake gives all 32 bits whatever size was asked for, so the item has to cut them: 0x1234 in a
// one-byte field leaves 0x34.
TEST_F(VariableItems, AFieldIsMaskedToItsSize)
{
    const WidthCase cases[] = {
        { 1, 0x1234, 0x34 },
        { 2, 0xABCD1234, 0x1234 },
        { 4, 0xABCD1234, static_cast<int32_t>(0xABCD1234) },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.size);
        InFreshProcess([&] {
            FakeFirmware fake;
            fake.answer = [&](auto const&) { return c.answer; };
            InstallFakeFirmware(fake);
            C_SETUP_ITEM item(kItem, c.size, 0x51);
            ITEM_STATUS const got = Get(item);
            EXPECT_EQ(got.status, STS_SUCCESS);
            EXPECT_EQ(got.value, c.value);
            ASSERT_EQ(fake.requests.size(), 1u);
            EXPECT_EQ(fake.requests[0].size, c.size);
        });
    }
}

TEST_F(VariableItems, AllOnesInAFullWordIsReadAgainOnEveryGet)
{
    InFreshProcess([] {
        FakeFirmware fake;
        // All ones is also the mark of an empty cache, so only a four-byte field can run into
        // this: a masked byte of 0xFF is 255, not -1. The fake holds this variable by reference
        // and sees the later change to 5.
        uint32_t stored = 0xFFFFFFFF;
        fake.answer = [&](auto const&) { return stored; };
        InstallFakeFirmware(fake);
        C_OCMR_SETTINGS_ITEM item(kItem, 4, 1);
        EXPECT_EQ(Get(item).value, -1);
        EXPECT_EQ(Get(item).value, -1);
        EXPECT_EQ(fake.requests.size(), 2u);
        stored = 5;
        EXPECT_EQ(Get(item).value, 5);
        EXPECT_EQ(Get(item).value, 5);
        // Two requests came from the two all-ones gets and the third fetched the 5; the fourth get
        // sent none.
        EXPECT_EQ(fake.requests.size(), 3u) << "a real value is cached";
    });
}

// Each bound class names its variable.
template <class Item>
void ReadThrough()
{
    Item item(kItem, 1, 0);
    (void)Get(item);
}

// The reader is a plain function pointer, so that items of different classes fit into one table.
struct BindingCase {
    void (*read)();
    std::u16string name;
    const char* guid;
};

TEST_F(VariableItems, EachBoundClassReachesItsVariable)
{
    constexpr const char* kOcmr = "a3a3b874-7636-4182-ba1e-f52c584494e3";
    const BindingCase cases[] = {
        { &ReadThrough<C_SETUP_ITEM>, u"Setup", kSetupGuidText },
        { &ReadThrough<C_VENTO_SETUP_ITEM>, u"OrvoVentoSetupData", kSetupGuidText },
        { &ReadThrough<C_OCMR_SETTINGS_ITEM>, u"VARSTORE_OCMR_SETTINGS_NAME", kOcmr },
        { &ReadThrough<C_OCMR_AP_DATA_ITEM>, u"VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", kOcmr },
        { &ReadThrough<C_CPU_SETUP_ITEM>, u"CpuSetup", "b08f97ff-e6e8-4193-a997-5e9e9b0adb32" },
        { &ReadThrough<C_PCH_SETUP_ITEM>, u"PchSetup", "4570b7f1-ade8-4943-8dc3-406472842384" },
        { &ReadThrough<C_SA_SETUP_ITEM>, u"SaSetup", "72c5e28c-7783-43a1-8767-fad73fccafa4" },
    };
    InFreshProcess([&] {
        FakeFirmware fake;
        InstallFakeFirmware(fake);
        for (auto const& c : cases) {
            // The reader builds a new item with an empty cache, so it has to send a request, and
            // the last one recorded belongs to this row.
            c.read();
            ASSERT_FALSE(fake.requests.empty());
            EXPECT_EQ(NameOf(fake.requests.back()), c.name);
            vboard::Guid guid;
            std::memcpy(guid.data(), fake.requests.back().guid, 16);
            EXPECT_EQ(vboard::GuidText(guid), c.guid);
        }
    });
}

TEST_F(VariableItems, OnlyASavedSetWritesTheField)
{
    InFreshProcess([] {
        C_SETUP_ITEM item(kItem, 1, 0x01);
        EXPECT_EQ(Get(item).status, STS_SUCCESS | STS_IS_DEFAULT);
        // A set without SET_SAVE reports success but leaves both the variable and the cached 0 as
        // they were.
        for (uint32_t flags : { 0u, uint32_t(SET_APPLY) }) {
            EXPECT_EQ(Set(item, 1, flags).status, STS_SUCCESS);
            EXPECT_EQ(SetupByte(1), 0);
            EXPECT_EQ(Get(item).value, 0);
        }
        EXPECT_EQ(Set(item, 1, SET_SAVE | SET_APPLY).status, STS_SUCCESS);
        EXPECT_EQ(SetupByte(1), 1);
        // The 1 comes from the cache updated by the save, and it differs from the default, so the
        // default mark is gone.
        ITEM_STATUS const after = Get(item);
        EXPECT_EQ(after.value, 1);
        EXPECT_EQ(after.status, STS_SUCCESS);
    });
}

// The request never reaches the firmware: get and saved set answer
// STS_NOT_SUPPORT, nothing is cached, no variable changes, no SMI is raised.
struct UnreachableCase {
    // The patch shapes the board before the item's process starts; fault then runs inside it,
    // before the item is built.
    const char* what;
    const char* patch;
    std::function<void()> fault;
    std::function<void()> lift; // makes the mailbox reachable again
    // Whether the firmware serves the request once it is reachable: a board
    // that publishes no RAMB has no mailbox behind the restored name.
    bool served = true;
};

TEST_F(VariableItems, WhenTheRequestCannotReachTheFirmwareGetAndSaveFail)
{
    // Writes RAMB over the letters of XAMB in the DSDT. Both names have four characters, so the
    // rest of the table keeps its place.
    auto const restoreRamb = [] {
        const uint8_t name[] = { 'R', 'A', 'M', 'B' };
        ASSERT_TRUE(vboard::WritePhys(kDsdt + DsdtOffsetOf("XAMB"), name, 4));
    };
    // SMI_CMD is the four-byte field at offset 48 of the FADT; with zero there, no port is known
    // for raising the SMI.
    auto const setSmiPort = [](uint32_t port) { ASSERT_TRUE(vboard::WritePhys(kFadt + 48, &port, 4)); };
    const UnreachableCase cases[] = {
        { "no RAMB in the DSDT", R"({"acpi": {"names": {"RAMB": null}}})", [] {}, restoreRamb, false },
        { "the DSDT cannot be mapped", "", [] { vboard::AddMapFault(kDsdt + 0x40, 1); }, vboard::ClearFaults },
        { "the window cannot be mapped", "", [] { vboard::AddMapFault(kRamb, 1); }, vboard::ClearFaults },
        // Without the RSDP in the BIOS area the firmware-table service's FADT
        // still leads to the mailbox; without both there is none.
        { "no FADT", R"({"faults": {"rsdp": false}})",
            [] { vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::Absent); },
            [] {
                vboard::SetRsdpPresent(true);
                vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::Present);
            } },
        // The firmware-table service's copy would stand in for the FADT.
        { "the FADT cannot be mapped", "",
            [] {
                vboard::AddMapFault(kFadt + 100, 1);
                vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::Absent);
            },
            vboard::ClearFaults },
        { "a FADT without SMI_CMD", "", [&] { setSmiPort(0); }, [&] { setSmiPort(0xB2); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        MakeBoard(c.patch);
        // The stored 7 differs from the default 0, the 9 passed to get and the 3 passed to set, so
        // each outcome can be told apart.
        SetVariableByte("Setup", kSetupGuidText, 0x51, 7);
        InFreshProcess([&] {
            c.fault();
            C_SETUP_ITEM item(kItem, 1, 0x51);
            // The second round would succeed if the first failed get had left its 0 in the cache.
            for (int round = 0; round < 2; ++round) {
                ITEM_STATUS const got = Get(item, 9);
                EXPECT_EQ(got.status, STS_NOT_SUPPORT);
                EXPECT_EQ(got.value, 0) << "what a consulting constructor takes";
            }
            EXPECT_EQ(Set(item, 3, SET_SAVE).status, STS_NOT_SUPPORT);
            EXPECT_EQ(Set(item, 3, 0).status, STS_SUCCESS) << "an unsaved set needs no firmware";
            // The failure comes before the SMI is raised, so the firmware has seen nothing of the
            // gets or the save.
            EXPECT_EQ(vboard::SetupMailboxCounts().smis, 0u);
            EXPECT_EQ(SetupByte(0x51), 7);
            // The failing paths must also release what they had mapped.
            EXPECT_EQ(vboard::OpenMappingCount(), 0u);

            // Nothing was cached: once the firmware is reachable the request is sent.
            c.lift();
            ITEM_STATUS const got = Get(item);
            // The SMI is counted even where no mailbox answers it, so this holds for the unserved
            // case too; only the value checks depend on served.
            EXPECT_EQ(vboard::SetupMailboxCounts().smis, 1u);
            if (c.served) {
                EXPECT_EQ(got.status, STS_SUCCESS);
                EXPECT_EQ(got.value, 7);
            }
        });
    }
}

TEST_F(VariableItems, AFailedSaveLeavesTheCacheAsItWas)
{
    InFreshProcess([] {
        C_SETUP_ITEM item(kItem, 1, 0x51);
        // Puts the board's 1 into the cache before the fault is set.
        EXPECT_EQ(Get(item).value, 1);
        vboard::AddMapFault(kRamb, 1);
        EXPECT_EQ(Set(item, 0, SET_SAVE).status, STS_NOT_SUPPORT);
        // The window is still unmappable here, so a success can only come from the cache, and it
        // must hold the old 1 and not the refused 0.
        ITEM_STATUS const got = Get(item);
        EXPECT_EQ(got.status, STS_SUCCESS);
        EXPECT_EQ(got.value, 1);
        vboard::ClearFaults();
        EXPECT_EQ(SetupByte(0x51), 1);
    });
}

TEST_F(VariableItems, ARequestTheFirmwareRefusesIsTakenAsAnswered)
{
    InFreshProcess([] {
        // Past the end of "Setup" (4 KiB).
        C_SETUP_ITEM item(kItem, 1, 0x1000);
        // Offset 0x1000 is one past the last byte, 0xFFF. The firmware refuses, but the item sees
        // an answer of 0, which replaces the 9 and equals the default, so a refusal looks the same
        // as a field holding 0.
        ITEM_STATUS const got = Get(item, 9);
        EXPECT_EQ(got.status, STS_SUCCESS | STS_IS_DEFAULT);
        EXPECT_EQ(got.value, 0);
        EXPECT_EQ(Set(item, 1, SET_SAVE).status, STS_SUCCESS);

        auto const refusals = vboard::SetupMailboxRefusals();
        ASSERT_EQ(refusals.size(), 2u);
        for (auto const& r : refusals) {
            EXPECT_EQ(r.reason, vboard::MailboxRefusal::BeyondEnd);
            EXPECT_EQ(r.name, "Setup");
            EXPECT_EQ(r.offset, 0x1000u);
        }
        // The get was sent first with command 0x80000006, the saved set second with 0x80000007.
        EXPECT_EQ(refusals[0].command, 0x80000006u);
        EXPECT_EQ(refusals[1].command, 0x80000007u);
        // The refused write must not have lengthened the variable.
        EXPECT_EQ(VariableData("Setup", kSetupGuidText).size(), 0x1000u);
    });
}

// ---- C_LED_SWITCH_ITEM ----

constexpr ITEM_DESCRIPTOR kLed = { .id = 0x13060040, .name = "RGB LED S0 Switch", .defaultValue = 1, .rangeStep = 1,
    .rangeCount = 2 };
constexpr uint32_t kLedOffset = 3;

uint8_t LedField() { return VariableData("SetupLedData", kSetupGuidText).at(kLedOffset); }

struct LedCase {
    uint8_t code;
    int32_t value; // reported
    // Sets after that get, and the code each one writes.
    std::vector<std::pair<int32_t, uint8_t>> sets;
};

TEST_F(VariableItems, TheLedCodePacksTheSwitchAndItsCompanion)
{
    // Written as switch and companion, code 0 is 1 and 1, code 1 is 0 and 0, code 2 is 1 and 0,
    // code 3 is 0 and 1. A set changes the switch and keeps the companion, so from code 3 a 1
    // writes 0. Only the low byte counts, so 0x101 acts as 1, while the 7, neither 0 nor 1, writes
    // 3 even with companion 0.
    const LedCase cases[] = {
        { 0, 1, { { 1, 0 }, { 0, 3 } } }, // companion 1
        { 1, 0, { { 0, 1 }, { 1, 2 } } }, // companion 0
        { 2, 1, { { 0, 1 }, { 1, 2 }, { 7, 3 } } },
        { 3, 0, { { 1, 0 }, { 0x101, 0 }, { 0, 3 } } },
        { 9, -5, { { 1, 2 } } }, // no such code: value as passed, companion 0
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(int(c.code));
        MakeBoard();
        // The field must be in place before the item is built, because the constructor reads it.
        SetVariableByte("SetupLedData", kSetupGuidText, kLedOffset, c.code);
        InFreshProcess([&] {
            C_LED_SWITCH_ITEM led(kLed, 1, kLedOffset);
            ITEM_STATUS const got = Get(led, -5);
            // The default of kLed is 1, yet a reported 1 carries no STS_IS_DEFAULT: this item does
            // not mark defaults.
            EXPECT_EQ(got.status, STS_SUCCESS);
            EXPECT_EQ(got.value, c.value);
            // The sets of a row build on each other, since the item carries its code from one to
            // the next.
            for (auto const& [value, code] : c.sets) {
                EXPECT_EQ(Set(led, value, 0).status, STS_SUCCESS) << "every set writes at once";
                EXPECT_EQ(LedField(), code) << "set " << value;
            }
        });
    }
}

TEST_F(VariableItems, TheLedFieldIsReadOnceAndWrittenUnderTheGlobalLock)
{
    InFreshProcess([] {
        C_LED_SWITCH_ITEM led(kLed, 1, kLedOffset);
        // The item has already read code 0, so it goes on reporting 1, although code 1 in the
        // variable would mean 0.
        SetVariableByte("SetupLedData", kSetupGuidText, kLedOffset, 1);
        EXPECT_EQ(Get(led).value, 1) << "a change by someone else is not seen";

        uint32_t wordDuringWrite = 0;
        FakeFirmware fake;
        // The comma expression notes the lock word while the request is being served and then
        // answers 0.
        fake.answer = [&](auto const&) { return (wordDuringWrite = vboard::GlobalLockWord(), 0u); };
        InstallFakeFirmware(fake);
        EXPECT_EQ(Set(led, 0, 0).status, STS_SUCCESS);
        ASSERT_EQ(fake.requests.size(), 1u);
        // The item works from the code 0 it read, whose companion is 1, so switching off gives 3;
        // starting from the 1 now in the variable would give 1.
        EXPECT_EQ(fake.requests[0].data, 3u);
        // In the global lock word, bit 1 means owned and bit 0 means that someone waits, so 2 is
        // owned with no one waiting.
        EXPECT_EQ(wordDuringWrite, 2u);
        EXPECT_EQ(vboard::GlobalLockWord(), 0u);
        // The new code is kept after the write; reading it back from the fake would give code 0
        // and a value of 1.
        EXPECT_EQ(Get(led).value, 0);
    });
}

// Without the lock nothing is written and the status stays unset.
struct LockFaultCase {
    const char* what;
    const char* patch;
    std::function<void()> fault;
};

TEST_F(VariableItems, ALedSetWithoutTheLockWritesNothing)
{
    const LockFaultCase cases[] = {
        { "held for ever", "", [] { vboard::FirmwareHoldGlobalLock(std::nullopt); } },
        { "GBL_EN never set", R"({"chipset": {"pm1_enable": "0x0000"}})", [] {} },
        { "FADT unreadable", "", [] { vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::AnswersZero); } },
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        MakeBoard(c.patch);
        InFreshProcess([&] {
            // The item is built before the fault so that it already knows its code 0, and the set
            // fails for want of the lock alone.
            C_LED_SWITCH_ITEM led(kLed, 1, kLedOffset);
            c.fault();
            // The item returns without an answer; for a registered item the callback turns that
            // into STS_NOT_SUPPORT.
            EXPECT_EQ(Set(led, 0, SET_SAVE).status, STS_UNSET);
            EXPECT_EQ(LedField(), 0);
            EXPECT_EQ(Get(led).value, 1) << "the stored code is unchanged";
        });
    }
}

TEST_F(VariableItems, ALedWithoutAMailboxHasNoStateUntilItsFieldArrives)
{
    InFreshProcess([] {
        // The fault comes first here, so the read in the constructor fails and the item starts
        // without a code.
        vboard::AddMapFault(kRamb, 1);
        C_LED_SWITCH_ITEM led(kLed, 1, kLedOffset);
        EXPECT_EQ(Get(led).status, STS_NOT_SUPPORT);
        // Unlike a missing lock, a write that fails under the lock does get a status.
        EXPECT_EQ(Set(led, 0, 0).status, STS_NOT_SUPPORT);
        EXPECT_EQ(vboard::GlobalLockWord(), 0u) << "the lock is released after a failed write";
        vboard::ClearFaults();
        SetVariableByte("SetupLedData", kSetupGuidText, kLedOffset, 1);
        // Without a code the get tries the read again; code 1 now arrives and means that the
        // switch is off.
        ITEM_STATUS const got = Get(led);
        EXPECT_EQ(got.status, STS_SUCCESS);
        EXPECT_EQ(got.value, 0);
    });
}

TEST_F(VariableItems, BclkAnswersWithoutTouchingItsField)
{
    InFreshProcess([] {
        C_OCMR_ITEM_BCLK bclk({ .id = 0x03010011, .name = "BCLK Frequency" }, 4, 1);
        // The item reports success and leaves value as passed, on a saved set as well; the SMI
        // count of 0 shows that the field is neither read nor written.
        EXPECT_EQ(Get(bclk, 1234).value, 1234);
        EXPECT_EQ(Get(bclk).status, STS_SUCCESS);
        ITEM_STATUS const set = Set(bclk, 77, SET_SAVE | SET_APPLY);
        EXPECT_EQ(set.status, STS_SUCCESS);
        EXPECT_EQ(set.value, 77);
        EXPECT_EQ(vboard::SetupMailboxCounts().smis, 0u);
    });
}

} // namespace
