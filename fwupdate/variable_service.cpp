#include "fwupdate/variable_service.h"

#include "common/bytes.h"
#include "common/platform.h"
#include "fwupdate/name_object.h"
#include "fwupdate/phys_buffer.h"
#include "fwupdate/smi_records.h"
#include "fwupdate/smi_services.h"

namespace fwupdate {
namespace {


constexpr uint8_t kVariableSmi = 0xEF;
constexpr uint32_t kSetVariableCommand = 0x03EF;
constexpr uint32_t kCommandClearLength = 48;
constexpr uint32_t kCommandParameterOffset = 4;
constexpr uint32_t kCommandFlagsOffset = 24;
constexpr uint32_t kAnswerFailed = 0x1;

// Parameter block of "set a variable".
struct [[gnu::packed]] SetVariableParameters {
    uint8_t guid[16];
    uint32_t nameAddress;
    uint32_t attributes;
    uint32_t dataSize;
    uint32_t dataAddress;
};
static_assert(sizeof(SetVariableParameters) == 32);

// Firmware status codes of a failed request and what they mean.
struct StatusTranslation {
    uint8_t firmwareStatus;
    uint64_t result;
};
constexpr StatusTranslation kStatusTranslations[] = {
    {0x82, kEfiInvalidParameter},
    {0x85, kEfiBufferTooSmall},
    {0x86, kEfiUnsupported},
    {0x87, kEfiDeviceError},
    {0x8E, kEfiNotFound},
};

// "FTMActiveFlag": vendor GUID {4034591C-48EA-4CDC-864F-E7CB61CFD0F2}.
constexpr char16_t kFtmActiveFlagName[] = u"FTMActiveFlag";
constexpr uint8_t kFtmActiveFlagGuid[16] = {
    0x1C, 0x59, 0x34, 0x40, 0xEA, 0x48, 0xDC, 0x4C, 0x86, 0x4F, 0xE7, 0xCB, 0x61, 0xCF, 0xD0, 0xF2,
};
constexpr uint32_t kFtmActiveFlagAttributes = 7; // non-volatile, boot-service and runtime access
constexpr uint8_t kFtmActiveFlagValue = 1;

constinit bool serviceOpen = false;
constinit PhysBuffer commandBlock = {};
constinit PhysBuffer parameterBlock = {};
constinit PhysBuffer nameBuffer = {};
constinit PhysBuffer dataBuffer = {};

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
    if (serviceOpen)
        return true;
    uint8_t table[kVariableBufferTable.size] = {};
    const bool found = DiscoverNameObject(kVariableBufferTable.name, kVariableBufferTable.size, table) != 0;
    auto acquire = [&](PhysBuffer& buffer, VariableTableBuffer which) {
        return AcquireTableBuffer(buffer, found ? table : nullptr, kVariableBufferTable[which]);
    };
    if (!acquire(commandBlock, kCommandBuffer) || !acquire(parameterBlock, kParameterBuffer)
        || !acquire(nameBuffer, kNameBuffer) || !acquire(dataBuffer, kDataBuffer)) {
        CloseVariableService();
        return false;
    }
    serviceOpen = true;
    return true;
}

void CloseVariableService()
{
    Release(commandBlock);
    Release(parameterBlock);
    Release(nameBuffer);
    Release(dataBuffer);
    serviceOpen = false;
}

uint64_t SetFirmwareVariable(const char16_t* name, const uint8_t guid[16], uint32_t attributes, uint64_t dataSize,
                             const void* data)
{
    if (!name || !guid || !data || dataSize > kMaxVariableDataSize || !serviceOpen)
        return kEfiInvalidParameter;

    const uint32_t units = NameUnits(name);
    auto* nameUnits = reinterpret_cast<char16_t*>(nameBuffer.linear);
    CopyBytes(nameUnits, name, units * sizeof(char16_t));
    nameUnits[units - 1] = 0;

    auto& parameters = *reinterpret_cast<SetVariableParameters*>(parameterBlock.linear);
    parameters.nameAddress = uint32_t(nameBuffer.physical);
    CopyBytes(parameters.guid, guid, sizeof(parameters.guid));
    parameters.attributes = attributes;
    parameters.dataSize = uint32_t(dataSize);
    parameters.dataAddress = uint32_t(dataBuffer.physical);
    CopyBytes(dataBuffer.linear, data, uint32_t(dataSize));

    FillBytes(commandBlock.linear, 0, kCommandClearLength);
    StoreLe32(commandBlock.linear + kCommandParameterOffset, uint32_t(parameterBlock.physical));
    StoreLe32(commandBlock.linear, kSetVariableCommand);

    uint32_t regs[7] = {0, 0, 0, 0, uint32_t(commandBlock.physical), 0, 0};
    SetPortValReg(kSmiPort, kVariableSmi, 1, regs);

    const uint32_t answer = LoadLe32(commandBlock.linear);
    if ((answer & 0xFF) == kVariableSmi)
        return kEfiNotHandled;
    if ((LoadLe32(commandBlock.linear + kCommandFlagsOffset) & kAnswerFailed) == 0)
        return kEfiSuccess;
    const uint8_t status = uint8_t(answer >> 8);
    for (const auto& translation : kStatusTranslations) {
        if (translation.firmwareStatus == status)
            return translation.result;
    }
    return kEfiAborted;
}

void SetFtmActiveFlag()
{
    if (OpenVariableService())
        (void)SetFirmwareVariable(kFtmActiveFlagName, kFtmActiveFlagGuid, kFtmActiveFlagAttributes,
                                  sizeof(kFtmActiveFlagValue), &kFtmActiveFlagValue);
    CloseVariableService();
}

} // namespace fwupdate
