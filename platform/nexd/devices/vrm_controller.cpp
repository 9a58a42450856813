#include "platform/nexd/devices/vrm_controller.h"

#include <fmt/format.h>
#include <stdexcept>

#include "platform/nexd/description.h"

namespace vboard {
namespace {

// Power-on values; the mode, VID and load-line bytes come from the
// description on top of these. Mode 1's manual bit follows the strap and is
// not writable.
constexpr SmbusRegisterDefinition kRegisters[] = {
    { uint8_t(VrmRegister::Phase1), 0x00, 0xFF, "phase 1" },
    { uint8_t(VrmRegister::Phase2), 0x00, 0xFF, "phase 2" },
    { uint8_t(VrmRegister::Phase3), 0x00, 0xFF, "phase 3" },
    { uint8_t(VrmRegister::Phase4), 0x00, 0xFF, "phase 4" },
    { uint8_t(VrmRegister::Phase5), 0x00, 0xFF, "phase 5 (bits 6-4)" },
    { uint8_t(VrmRegister::Phase6), 0x00, 0xFF, "phase 6" },
    { uint8_t(VrmRegister::CoreOffset), 0x00, 0xFF, "core offset" },
    { uint8_t(VrmRegister::CoreOffsetPs1), 0x00, 0xFF, "core offset PS1" },
    { uint8_t(VrmRegister::CoreOffsetPs2), 0x00, 0xFF, "core offset PS2" },
    { uint8_t(VrmRegister::CoreOffsetPs3), 0x00, 0xFF, "core offset PS3" },
    { uint8_t(VrmRegister::Phase7), 0x33, 0xFF, "phase 7" },
    { uint8_t(VrmRegister::Phase8), 0x33, 0xFF, "phase 8" },
    { uint8_t(VrmRegister::CoreLoadLine), 0x88, 0xFF, "core load-line" },
    { uint8_t(VrmRegister::CoreLoadLine2), 0x88, 0xFF, "core load-line 2" },
    { uint8_t(VrmRegister::CoreVid), 0xBF, 0xFF, "core VID" },
    { uint8_t(VrmRegister::CoreMode1), 0x00, uint8_t(~VRM_MODE1_MANUAL), "core mode 1" },
    { uint8_t(VrmRegister::CoreMode2), 0x00, 0xFF, "core mode 2" },
    { uint8_t(VrmRegister::GtOffset), 0x00, 0xFF, "graphics offset" },
    { uint8_t(VrmRegister::GtOffsetPs1), 0x00, 0xFF, "graphics offset PS1" },
    { uint8_t(VrmRegister::GtLoadLine), 0x88, 0xFF, "graphics load-line" },
    { uint8_t(VrmRegister::GtVid), 0xB5, 0xFF, "graphics VID" },
    { uint8_t(VrmRegister::GtMode1), 0x00, uint8_t(~VRM_MODE1_MANUAL), "graphics mode 1" },
    { uint8_t(VrmRegister::GtMode2), 0x00, 0xFF, "graphics mode 2" },
};

// Registers the board's software does not use: plain bytes.
constexpr SmbusRegisterDefinition kOtherRegisters = { 0, 0x00, 0xFF, "plain" };

constexpr SmbusBlockDefinition kBlocks[] = {
    { 0x99, "VBRD" },       // manufacturer
    { 0x9A, "VR-DUAL-2" },  // model
};

// Code 0 means off; the others step by 5 mV from 250 mV at code 1 to 1520 mV at 0xFF. The default
// 0xBF is 191, giving 245 + 955 = 1200 mV.
constexpr int32_t VidMillivolts(uint8_t vid) { return vid ? 245 + 5 * vid : 0; }

} // namespace

// Overlays one rail's description on its fallback: keys left out keep the fallback's values, and a
// null rail returns it whole.
VrmController::PowerOn VrmController::ParseRail(const nlohmann::json& rail, const PowerOn& fallback)
{
    PowerOn p = fallback;
    if (rail.is_null())
        return p;
    const std::string mode = rail.value("mode", std::string(p.mode1 & VRM_MODE1_MANUAL ? "manual" : "offset"));
    if (mode != "manual" && mode != "offset")
        throw std::runtime_error("vrm: mode must be manual or offset, not " + mode);
    // Replaces the whole byte, so the manual bit is the only mode 1 bit a description can set.
    p.mode1 = mode == "manual" ? VRM_MODE1_MANUAL : 0;
    p.vid = static_cast<uint8_t>(ParseU64(rail, "vid", p.vid));
    p.loadline = static_cast<uint8_t>(ParseU64(rail, "loadline", p.loadline));
    p.requestMv = static_cast<int32_t>(ParseU64(rail, "request_mv", uint64_t(p.requestMv)));
    return p;
}

// A rail missing from the description arrives as null and so gets the defaults here: offset mode,
// with 1200 mV requested for core and 1100 mV for graphics. Parsing at construction makes an
// unknown mode fail there and not at a later reset.
VrmController::VrmController(Board& board, const nlohmann::json& description)
    : Device(board, "vrm")
    , SmbusRegisterFile(Shared<Bank>(), kRegisters, kBlocks, &kOtherRegisters)
    , core_(ParseRail(description.value("core", nlohmann::json()), { 0x00, 0xBF, 0x88, 1200 }))
    , gt_(ParseRail(description.value("gt", nlohmann::json()), { 0x00, 0xB5, 0x88, 1100 }))
{
}

// ResetRegisters must come first, as it would otherwise wipe the described values. The manual bits
// are outside the writable mask in kRegisters, so this is where they get their value. The core
// rail's load-line goes to both of its registers; graphics has one.
void VrmController::Reset()
{
    ResetRegisters();
    Set(uint8_t(VrmRegister::CoreMode1), core_.mode1);
    Set(uint8_t(VrmRegister::CoreVid), core_.vid);
    Set(uint8_t(VrmRegister::CoreLoadLine), core_.loadline);
    Set(uint8_t(VrmRegister::CoreLoadLine2), core_.loadline);
    Set(uint8_t(VrmRegister::GtMode1), gt_.mode1);
    Set(uint8_t(VrmRegister::GtVid), gt_.vid);
    Set(uint8_t(VrmRegister::GtLoadLine), gt_.loadline);
}

// Derives a rail's state from its registers. Manual mode takes the voltage from the VID code;
// offset mode takes requestMv and ignores the VID, though it is still reported. The PS1 to PS3
// offsets play no part.
VrmController::Rail VrmController::RailOf(VrmRegister mode1, VrmRegister mode2, VrmRegister vid, VrmRegister offset, int32_t requestMv) const
{
    Rail r {};
    r.manual = Register(mode1) & VRM_MODE1_MANUAL;
    r.offsetEnabled = Register(mode2) & VRM_MODE2_OFFSET_ENABLE;
    r.vid = Register(vid);
    // The offset is a signed byte: 0xF6 is -10 steps, or -50 mV.
    r.offsetSteps = static_cast<int8_t>(Register(offset));
    const int32_t base = r.manual ? VidMillivolts(r.vid) : requestMv;
    // The offset applies in both modes when enabled, so VID 0xBF in manual mode with offset 0xF6
    // gives 1200 - 50 = 1150 mV. A base of 0 stays 0, as an offset must not turn on a rail that is
    // off.
    r.outputMv = base == 0 ? 0 : base + (r.offsetEnabled ? 5 * r.offsetSteps : 0);
    return r;
}

VrmController::Rail VrmController::Core() const
{
    return RailOf(VrmRegister::CoreMode1, VrmRegister::CoreMode2, VrmRegister::CoreVid, VrmRegister::CoreOffset, core_.requestMv);
}

VrmController::Rail VrmController::Graphics() const
{
    return RailOf(VrmRegister::GtMode1, VrmRegister::GtMode2, VrmRegister::GtVid, VrmRegister::GtOffset, gt_.requestMv);
}

// offset_mv is shown even while the offset is disabled, so it need not be part of output_mv;
// offset_enabled tells which. For core only the first load-line register is listed by name.
nlohmann::json VrmController::Status() const
{
    auto rail = [](const Rail& r, uint8_t loadline) {
        return nlohmann::json { { "mode", r.manual ? "manual" : "offset" }, { "vid", r.vid }, { "offset_enabled", r.offsetEnabled },
            { "offset_mv", 5 * r.offsetSteps }, { "output_mv", r.outputMv }, { "loadline", fmt::format("{:#04x}", loadline) } };
    };
    return { { "address", fmt::format("{:#04x}", kAddress) }, { "core", rail(Core(), Register(VrmRegister::CoreLoadLine)) },
        { "gt", rail(Graphics(), Register(VrmRegister::GtLoadLine)) }, { "writes", Writes() }, { "registers", RegisterDump() } };
}

} // namespace vboard
