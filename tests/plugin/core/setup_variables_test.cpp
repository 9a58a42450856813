// The plug-in's table of variables against the board's store: every field an
// item uses lies inside its variable on the default board.
#include <gtest/gtest.h>

#include <string>

#include "plugin/core/setup_variables.h"
#include "plugin/items/item_fields.h"
#include "tests/plugin/hw/setup_board.h"

namespace {

using namespace setup_testing;

// Narrows one unit at a time, which is right only for ASCII names such as the ones compared here.
// The name must not be null and must end in a zero unit.
std::string Utf8(const char16_t* name)
{
    std::string text;
    for (; *name; ++name)
        text += static_cast<char>(*name);
    return text;
}

// Copies the bytes in their stored order, so the plug-in's GUID and the board's must use the same
// form to match.
vboard::Guid GuidBytes(const VariableGuid& guid)
{
    vboard::Guid bytes;
    std::copy(std::begin(guid.bytes), std::end(guid.bytes), bytes.begin());
    return bytes;
}

TEST(SetupVariableGuids, AreInTheMixedEndianForm)
{
    // {8BE4DF61-93CA-11D2-AA0D-00E098032B8C}
    const uint8_t global[16] = { 0x61, 0xDF, 0xE4, 0x8B, 0xCA, 0x93, 0xD2, 0x11, 0xAA, 0x0D, 0x00, 0xE0, 0x98, 0x03,
        0x2B, 0x8C };
    // The first three groups are stored low byte first, so 8BE4DF61 becomes 61 DF E4 8B and 93CA
    // becomes CA 93; the last eight bytes stay as written.
    EXPECT_EQ(std::memcmp(setup_vars::kGlobalGuid.bytes, global, 16), 0);
}

TEST(SetupVariables, EachIdNamesItsVariable)
{
    struct Case {
        SetupVariableId id;
        const char* name;
        const VariableGuid* guid;
    };
    const Case cases[] = {
        { SetupVariableId::Setup, "Setup", &setup_vars::kSetupGuid },
        { SetupVariableId::OrvoVentoSetupData, "OrvoVentoSetupData", &setup_vars::kSetupGuid },
        { SetupVariableId::OrvoFanSetupFeatures, "OrvoFanSetupFeatures", &setup_vars::kSetupGuid },
        { SetupVariableId::SetupLedData, "SetupLedData", &setup_vars::kSetupGuid },
        { SetupVariableId::OcmrSettings, "VARSTORE_OCMR_SETTINGS_NAME", &setup_vars::kOcmrGuid },
        { SetupVariableId::OcmrApData, "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", &setup_vars::kOcmrGuid },
        { SetupVariableId::CpuSetup, "CpuSetup", &setup_vars::kCpuGuid },
        { SetupVariableId::PchSetup, "PchSetup", &setup_vars::kPchGuid },
        { SetupVariableId::SaSetup, "SaSetup", &setup_vars::kSaGuid },
        { SetupVariableId::OsIndications, "OsIndications", &setup_vars::kGlobalGuid },
    };
    // A variable added to the plug-in's table fails here until it gets a row of its own.
    EXPECT_EQ(kSetupVariableCount, std::size(cases));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Utf8(SetupVariableOf(c.id).name), c.name);
        // Compares addresses, not bytes: the entry must point at the shared constant, and an equal
        // copy would fail.
        EXPECT_EQ(SetupVariableOf(c.id).guid, c.guid);
    }
}

using DefaultBoard = SetupBoard;

TEST_F(DefaultBoard, HoldsEveryFieldThePluginUses)
{
    for (auto const& field : kItemFields) {
        if (field.size == 0)
            continue;
        SetupVariable const& variable = SetupVariableOf(field.variable);
        std::string const name = Utf8(variable.name);
        SCOPED_TRACE(name + " field " + std::to_string(field.offset) + " of item " + std::to_string(field.itemId));
        auto const v = vboard::GetNvramVariable(name, GuidBytes(*variable.guid));
        ASSERT_TRUE(v) << "the board has no such variable";
        EXPECT_LE(field.offset + field.size, v->data.size());
        EXPECT_EQ(v->attributes, 7u) << "non-volatile, boot-service and runtime access";
    }
}

} // namespace
