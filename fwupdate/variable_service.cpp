#include "fwupdate/variable_service.h"

#include "common/bytes.h"
#include "common/platform.h"
#include "fwupdate/name_object.h"
#include "fwupdate/phys_buffer.h"
#include "fwupdate/smi_records.h"
#include "fwupdate/smi_services.h"

namespace fwupdate {
namespace {

constexpr uint32_t kSetVariableCommand = uint32_t(kSetVariable) << 8 | kSmiVariable;
constexpr uint32_t kCommandClearLength = 48;

// Firmware status codes of a failed request and what they mean.
struct StatusTranslation {
    uint8_t firmwareStatus;
    uint64_t result;
};
constexpr StatusTranslation kStatusTranslations[] = {
    {kVariableInvalidParameter, kEfiInvalidParameter},
    {kVariableBufferTooSmall, kEfiBufferTooSmall},
    {kVariableUnsupported, kEfiUnsupported},
    {kVariableDeviceError, kEfiDeviceError},
    {kVariableNotFound, kEfiNotFound},
};

// "FTMActiveFlag": vendor GUID {4034591C-48EA-4CDC-864F-E7CB61CFD0F2}.
constexpr char16_t kFtmActiveFlagName[] = u"FTMActiveFlag";
// The first three GUID fields are stored little-endian, so 4034591C becomes 1C 59 34 40; the last
// eight bytes keep their written order.
constexpr uint8_t kFtmActiveFlagGuid[16] = {
    0x1C, 0x59, 0x34, 0x40, 0xEA, 0x48, 0xDC, 0x4C, 0x86, 0x4F, 0xE7, 0xCB, 0x61, 0xCF, 0xD0, 0xF2,
};
constexpr uint32_t kFtmActiveFlagAttributes = 7; // non-volatile, boot-service and runtime access
constexpr uint8_t kFtmActiveFlagValue = 1;

constinit bool g_serviceOpen = false;
constinit PhysBuffer g_commandBlock = {};
constinit PhysBuffer g_parameterBlock = {};
constinit PhysBuffer g_nameBuffer = {};
constinit PhysBuffer g_dataBuffer = {};

// The terminator is counted: "FTMActiveFlag" has 13 characters and gives 14 units. A longer name
// is capped, which is why the caller writes the last unit itself.
uint32_t NameUnits(const char16_t* name)
{
    uint32_t units = 0;
    while (name[units] != 0 && units < kMaxVariableNameUnits)
        ++units;
    return units + 1 < kMaxVariableNameUnits ? units + 1 : kMaxVariableNameUnits;
}

} // namespace

bool OpenVariableService()
{
    if (g_serviceOpen)
        return true;
    uint8_t table[kVariableBufferTable.size] = {};
    const bool found = DiscoverNameObject(kVariableBufferTable.name, kVariableBufferTable.size, table) != 0;
    auto acquire = [&](PhysBuffer& buffer, VariableTableBuffer which) {
        return AcquireTableBuffer(buffer, found ? table : nullptr, kVariableBufferTable[which]);
    };
    if (!acquire(g_commandBlock, kCommandBuffer) || !acquire(g_parameterBlock, kParameterBuffer)
        || !acquire(g_nameBuffer, kNameBuffer) || !acquire(g_dataBuffer, kDataBuffer)) {
        CloseVariableService();
        return false;
    }
    g_serviceOpen = true;
    return true;
}

void CloseVariableService()
{
    Release(g_commandBlock);
    Release(g_parameterBlock);
    Release(g_nameBuffer);
    Release(g_dataBuffer);
    g_serviceOpen = false;
}

uint64_t SetFirmwareVariable(const char16_t* name, const uint8_t guid[16], uint32_t attributes, uint64_t dataSize,
                             const void* data)
{
    if (!name || !guid || !data || dataSize > kMaxVariableDataSize || !g_serviceOpen)
        return kEfiInvalidParameter;

    const uint32_t units = NameUnits(name);
    auto* nameUnits = reinterpret_cast<char16_t*>(g_nameBuffer.linear);
    CopyBytes(nameUnits, name, units * sizeof(char16_t));
    nameUnits[units - 1] = 0;

    auto& parameters = *reinterpret_cast<SetVariableParameters*>(g_parameterBlock.linear);
    parameters.nameAddress = uint32_t(g_nameBuffer.physical);
    CopyBytes(parameters.guid, guid, sizeof(parameters.guid));
    parameters.attributes = attributes;
    parameters.dataSize = uint32_t(dataSize);
    parameters.dataAddress = uint32_t(g_dataBuffer.physical);
    CopyBytes(g_dataBuffer.linear, data, uint32_t(dataSize));

    FillBytes(g_commandBlock.linear, 0, kCommandClearLength);
    StoreLe32(g_commandBlock.linear + kVariableCommandParameterOffset, uint32_t(g_parameterBlock.physical));
    StoreLe32(g_commandBlock.linear, kSetVariableCommand);

    uint32_t regs[7] = {0, 0, 0, 0, uint32_t(g_commandBlock.physical), 0, 0};
    SetPortValReg(kSmiPort, kSmiVariable, 1, regs);

    const uint32_t answer = LoadLe32(g_commandBlock.linear);
    if ((answer & 0xFF) == kSmiVariable)
        return kEfiNotHandled;
    if ((LoadLe32(g_commandBlock.linear + kVariableCommandFlagsOffset) & kVariableCommandFailed) == 0)
        return kEfiSuccess;
    const uint8_t status = uint8_t(answer >> 8);
    for (const auto& translation : kStatusTranslations) {
        if (translation.firmwareStatus == status)
            return translation.result;
    }
    return kEfiAborted;
}

// The outcome is dropped, so a variable that cannot be set does not change the update's status.
// Closing after a failed open finds empty buffers and does nothing.
void SetFtmActiveFlag()
{
    if (OpenVariableService())
        (void)SetFirmwareVariable(kFtmActiveFlagName, kFtmActiveFlagGuid, kFtmActiveFlagAttributes,
                                  sizeof(kFtmActiveFlagValue), &kFtmActiveFlagValue);
    CloseVariableService();
}

} // namespace fwupdate
