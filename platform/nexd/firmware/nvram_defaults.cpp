// The variables of a new board and the values its firmware sets up: those of
// a desktop board of this kind as it leaves the factory (or after "load
// defaults" in its setup screen). Fields not listed are 0.
#include "platform/nexd/firmware/nvram.h"

namespace vboard {
namespace {

constexpr const char* kSetupGuid = "ec87d643-eba4-4bb5-a1e5-3f3e36b20da9";
constexpr const char* kOcmrGuid = "a3a3b874-7636-4182-ba1e-f52c584494e3";
constexpr const char* kCpuSetupGuid = "b08f97ff-e6e8-4193-a997-5e9e9b0adb32";
constexpr const char* kPchSetupGuid = "4570b7f1-ade8-4943-8dc3-406472842384";
constexpr const char* kSaSetupGuid = "72c5e28c-7783-43a1-8767-fad73fccafa4";
constexpr const char* kGlobalGuid = "8be4df61-93ca-11d2-aa0d-00e098032b8c";

// Non-volatile, boot-service and runtime access.
constexpr uint32_t kNvBsRt = EFI_VARIABLE_NON_VOLATILE | EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;

} // namespace

const std::vector<DefaultVariable>& DefaultNvramVariables()
{
    // clang-format off
    static const std::vector<DefaultVariable> variables = {
        { "Setup",                               kSetupGuid,    kNvBsRt, 0x1000 }, // the main setup screen's settings
        { "OrvoVentoSetupData",                  kSetupGuid,    kNvBsRt, 0x0078 }, // five 24-byte fan setup records
        { "OrvoFanSetupFeatures",                kSetupGuid,    kNvBsRt, 0x0010 }, // detected fan type by fan number
        { "SetupLedData",                        kSetupGuid,    kNvBsRt, 0x0008 }, // RGB LED settings
        { "VARSTORE_OCMR_SETTINGS_NAME",         kOcmrGuid,     kNvBsRt, 0x0500 }, // overclocking settings
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", kOcmrGuid,     kNvBsRt, 0x0020 }, // processor data the firmware fills in
        { "CpuSetup",                            kCpuSetupGuid, kNvBsRt, 0x0600 }, // processor power management
        { "PchSetup",                            kPchSetupGuid, kNvBsRt, 0x0800 }, // chipset PCI Express options
        { "SaSetup",                             kSaSetupGuid,  kNvBsRt, 0x0500 }, // system agent: DMI and PEG links
        { "OsIndications",                       kGlobalGuid,   kNvBsRt, 0x0008 }, // UINT64 requests to the firmware
    };
    // clang-format on
    return variables;
}

const std::vector<DefaultField>& DefaultNvramFields()
{
    // clang-format off
    static const std::vector<DefaultField> fields = {
        { "Setup",                0x001, 1, 0x00 },  // Fast Boot: Disabled
        { "Setup",                0x051, 1, 0x01 },  // PCI Express native power management: on
        { "Setup",                0x052, 1, 0x00 },  // native ASPM: off
        { "Setup",                0xCFA, 1, 0x00 },  // boot mode after G3: normal boot

        { "OrvoVentoSetupData",   0x000, 1, 0x00 },  // CPU fan: control follows the detected fan type
        { "OrvoVentoSetupData",   0x007, 1, 0x02 },  // CPU fan: lower speed limit 300 RPM
        { "OrvoVentoSetupData",   0x018, 1, 0x00 },  // chassis fan 1: follows the detected type, no lower limit
        { "OrvoVentoSetupData",   0x030, 1, 0x00 },  // chassis fan 2: likewise
        { "OrvoVentoSetupData",   0x048, 1, 0x00 },  // chassis fan 3: likewise
        { "OrvoVentoSetupData",   0x060, 1, 0x00 },  // AIO pump: follows the detected type
        { "OrvoVentoSetupData",   0x067, 1, 0x05 },  // AIO pump: lower speed limit 600 RPM
        { "OrvoFanSetupFeatures", 0x000, 1, 0x01 },  // CPU fan: a 4-pin PWM fan
        { "OrvoFanSetupFeatures", 0x001, 1, 0x00 },  // chassis fan 1: a 3-pin DC fan
        { "OrvoFanSetupFeatures", 0x003, 1, 0x00 },  // chassis fan 2: DC
        { "OrvoFanSetupFeatures", 0x004, 1, 0x00 },  // chassis fan 3: DC
        { "OrvoFanSetupFeatures", 0x005, 1, 0x01 },  // AIO pump: PWM

        { "SetupLedData",         0x003, 1, 0x00 },  // RGB LEDs in S0: on (code 0)
        { "SetupLedData",         0x004, 1, 0x00 },  // RGB LEDs in S5: on (code 0)

        { "VARSTORE_OCMR_SETTINGS_NAME", 0x000, 1, 0x00 },   // overclocking mode: Auto
        { "VARSTORE_OCMR_SETTINGS_NAME", 0x001, 4, 10000 },  // base clock 100.00 MHz
        { "VARSTORE_OCMR_SETTINGS_NAME", 0x030, 1, 0x00 },   // turbo profile 0
        { "VARSTORE_OCMR_SETTINGS_NAME", 0x031, 1, 0x01 },   // marker: the profile number is 0
        { "VARSTORE_OCMR_SETTINGS_NAME", 0x140, 1, 0x00 },   // core voltage mode: internal adaptive
        { "VARSTORE_OCMR_SETTINGS_NAME", 0x48F, 1, 0x00 },   // CPU load-line calibration: Auto
        { "VARSTORE_OCMR_SETTINGS_NAME", 0x498, 1, 0x00 },   // CPU power phase control: Auto
        { "VARSTORE_OCMR_SETTINGS_NAME", 0x49C, 1, 0x00 },   // graphics load-line calibration: Auto

        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x000, 1, 8 },  // 8 performance cores
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x001, 1, 16 }, // 16 efficient cores
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x002, 1, 58 }, // default performance-core ratio, 1-2 active
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x003, 1, 58 },
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x004, 1, 55 }, // 3 or more active
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x005, 1, 55 },
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x006, 1, 55 },
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x007, 1, 55 },
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x008, 1, 55 },
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x009, 1, 55 },
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x00A, 1, 43 }, // highest efficient-core ratio
        { "VARSTORE_OCMR_SETTINGS_AP_DATA_NAME", 0x00B, 1, 8 },  // lowest efficient-core ratio

        { "CpuSetup",             0x00A, 1, 0x01 },  // SpeedStep: on
        { "CpuSetup",             0x015, 1, 0x01 },  // C-states: on
        { "CpuSetup",             0x04C, 1, 0xFF },  // package C-state limit: Auto
        { "PchSetup",             0x11C, 1, 0x04 },  // PCH root port ASPM: Auto
        { "PchSetup",             0x518, 1, 0x02 },  // PCH DMI ASPM: L1
        { "PchSetup",             0x053, 1, 0x00 },  // hot plug of root ports 1-6: off
        { "SaSetup",              0x0AD, 1, 0x02 },  // DMI Gen3 ASPM: L1
        { "SaSetup",              0x0AE, 1, 0x02 },  // DMI ASPM: L1
        { "SaSetup",              0x37B, 1, 0x00 },  // PEG ASPM: off

        { "OsIndications",        0x000, 1, 0x00 },  // no requests pending
    };
    // clang-format on
    return fields;
}

} // namespace vboard
