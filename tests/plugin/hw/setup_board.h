// A board of its own for each setup-variable test, the firmware's records
// on it, and a fake firmware for the mailbox SMI where a test needs answers
// the board's own firmware would never give. Plug-in tests are built without
// RTTI: everything is reached through the control functions and by name.
#pragma once

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/nexd/control.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/firmware_control.h"
#include "tests/common/fresh_process.h"
#include "tests/platform/nexd/board_fixture.h"

namespace setup_testing {

// The default board's layout.
constexpr uint32_t kRamb = 0x7FE00000;
constexpr uint32_t kFadt = 0x7FEF0100;
constexpr uint32_t kFacs = 0x7FEF0400;
constexpr uint32_t kDsdt = 0x7FEF1000;
constexpr uint16_t kPmBase = 0x1800;

constexpr const char* kSetupGuidText = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
constexpr const char* kGlobalGuidText = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

inline vboard::Guid GuidOf(const char* text) { return *vboard::ParseGuid(text); }

// Bytes of a variable's data on the board (empty when it does not exist).
inline std::vector<uint8_t> VariableData(const std::string& name, const char* guid)
{
    auto v = vboard::GetNvramVariable(name, GuidOf(guid));
    return v ? v->data : std::vector<uint8_t>();
}

inline void SetVariableByte(const std::string& name, const char* guid, uint32_t offset, uint8_t value)
{
    auto v = vboard::GetNvramVariable(name, GuidOf(guid));
    ASSERT_TRUE(v) << name;
    v->data.at(offset) = value;
    std::string error;
    ASSERT_TRUE(vboard::SetNvramVariable(*v, &error)) << error;
}

// The offset of the first occurrence of text in the board's DSDT.
inline uint32_t DsdtOffsetOf(const char* text)
{
    uint32_t length = 0;
    vboard::ReadPhys(kDsdt + 4, &length, 4);
    std::vector<uint8_t> dsdt(length);
    vboard::ReadPhys(kDsdt, dsdt.data(), length);
    auto at = std::search(dsdt.begin(), dsdt.end(), text, text + std::strlen(text));
    if (at == dsdt.end())
        throw std::runtime_error(std::string("no ") + text + " in the DSDT");
    return static_cast<uint32_t>(at - dsdt.begin());
}

// The request block the firmware saw, and what it answers.
struct FakeFirmware {
    std::vector<vboard::MailboxRequestBlock> requests;
    std::function<uint32_t(const vboard::MailboxRequestBlock&)> answer = [](auto const&) { return 0u; };
};

// Replaces the board's mailbox handler with the fake for the rest of the process.
inline void InstallFakeFirmware(FakeFirmware& fake)
{
    vboard::Board* board = vboard::CurrentBoard();
    ASSERT_NE(board, nullptr);
    board->Smi().Unregister(0x90);
    board->Smi().Register(0x90, "test firmware", [&fake](vboard::SmiContext& smi) {
        vboard::MailboxRequestBlock request;
        smi.board.Memory().Read(kRamb, &request, sizeof request);
        fake.requests.push_back(request);
        uint32_t const data = fake.answer(request);
        smi.board.Memory().Store<uint32_t>(kRamb + 8, data);
    });
}

inline std::u16string NameOf(const vboard::MailboxRequestBlock& request)
{
    std::u16string name;
    for (uint16_t unit : request.name) {
        if (!unit)
            break;
        name += char16_t(unit);
    }
    return name;
}

class SetupBoard : public vboard::testing::TempBoard {
protected:
    void SetUp() override
    {
        TempBoard::SetUp();
        MakeBoard(Patch());
    }
    // The description patch of the test's board; the default board unless overridden.
    [[nodiscard]] virtual std::string Patch() const { return ""; }
};

} // namespace setup_testing
