// The board recipe: every device of the board, in build order, each from its
// part of the description. A new device is one file and one line here.
#include "platform/nexd/board.h"
#include "platform/nexd/devices/acpi_pm.h"
#include "platform/nexd/devices/cmos.h"
#include "platform/nexd/devices/cpu.h"
#include "platform/nexd/devices/cpu_ratios.h"
#include "platform/nexd/devices/gt_ratio.h"
#include "platform/nexd/devices/oc_mailbox.h"
#include "platform/nexd/devices/pch_gpio.h"
#include "platform/nexd/devices/pci_config.h"
#include "platform/nexd/devices/rail_controller.h"
#include "platform/nexd/devices/smbus_host.h"
#include "platform/nexd/devices/vrm_controller.h"
#include "platform/nexd/devices/post_code.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/devices/fan_headers.h"
#include "platform/nexd/devices/hw_monitor.h"
#include "platform/nexd/devices/super_io.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/firmware/global_lock_agent.h"
#include "platform/nexd/firmware/nvram.h"
#include "platform/nexd/firmware/setup_mailbox.h"
#include "platform/nexd/firmware/flash_services.h"
#include "platform/nexd/firmware/secure_flash.h"
#include "platform/nexd/firmware/saved_settings.h"
#include "platform/nexd/firmware/variable_service.h"

namespace vboard {

void BuildBoard(Board& board)
{
    const nlohmann::json& d = board.Description();
    auto part = [&](const char* key) { return d.value(key, nlohmann::json::object()); };

    // Processor and chipset.
    board.Add<CpuModel>(part("cpu"));
    const nlohmann::json cpu = part("cpu");
    auto& mailbox = board.Add<OcMailbox>(cpu.value("overclocking", nlohmann::json::object()));
    board.Add<CpuRatios>(cpu.value("ratios", nlohmann::json::object()), mailbox);
    board.Add<GtRatioRegisters>(part("graphics"));
    auto& smbus = board.Add<SmbusHost>(part("smbus"));
    board.Add<PciConfigSpace>(part("pci"), smbus.IoBase());
    board.Add<PchGpio>(part("gpio"));
    smbus.Attach(VrmController::kAddress, board.Add<VrmController>(part("vrm")));
    smbus.Attach(RailController::kAddress, board.Add<RailController>(part("rails")));
    board.Add<SmiPort>(part("smi"));
    board.Add<AcpiPm>(part("chipset"));
    board.Add<Cmos>(part("cmos"));
    board.Add<PostCodePort>(part("post"));
    board.Add<SpiFlash>(part("flash"));

    // The Super I/O chip, the fan headers it switches and the hardware monitor.
    auto& superIo = board.Add<SuperIo>(part("super_io"));
    const auto& fanHeaders = board.Add<FanHeaders>(d.value("fan_headers", nlohmann::json::array()), superIo,
        *board.Find<PchGpio>());
    board.Add<HwMonitor>(part("hw_monitor"), &fanHeaders);

    // Firmware: tables first, then the SMI handlers.
    board.Add<AcpiTables>(part("acpi"));
    board.Add<NvramStore>(part("nvram"));
    board.Add<SetupMailbox>(part("setup_mailbox"));
    board.Add<GlobalLockAgent>(part("global_lock"));
    board.Add<SecureFlash>(part("secure_flash"));
    board.Add<FlashServices>(part("flash_services"));
    board.Add<VariableService>(part("variable_service"));
    // Last: at power-on it programs the devices above from the saved settings.
    board.Add<SavedSettings>(nlohmann::json::object());
}

} // namespace vboard
