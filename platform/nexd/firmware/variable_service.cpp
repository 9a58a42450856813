#include "platform/nexd/firmware/variable_service.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/firmware/flash_services.h"

namespace vboard {
namespace {

// The handled answer's low byte: anything but the command itself.
constexpr uint8_t kHandled = 0x00;
using fwupdate::SetVariableParameters;

std::string Utf8(const std::u16string& text)
{
    std::string out;
    for (char16_t unit : text) {
        if (unit < 0x80) {
            out += char(unit);
        } else if (unit < 0x800) {
            out += char(0xC0 | unit >> 6);
            out += char(0x80 | (unit & 0x3F));
        } else {
            out += char(0xE0 | unit >> 12);
            out += char(0x80 | ((unit >> 6) & 0x3F));
            out += char(0x80 | (unit & 0x3F));
        }
    }
    return out;
}

std::vector<uint8_t> Serialize(const nlohmann::json& variables)
{
    const std::string text = variables.dump(1);
    return {text.begin(), text.end()};
}

// The last argument turns parse exceptions off. Malformed text gives a discarded value, which is
// no array, so it reads as an empty list just as an empty store does.
nlohmann::json Parse(const std::vector<uint8_t>& bytes)
{
    if (bytes.empty())
        return nlohmann::json::array();
    auto parsed = nlohmann::json::parse(bytes.begin(), bytes.end(), nullptr, false);
    return parsed.is_array() ? parsed : nlohmann::json::array();
}

} // namespace

// The first three GUID fields are stored little-endian and so are printed byte-reversed: 78 E5 8C
// 8C 3D 8A 1C 4F begins 8C8CE578-8A3D-4F1C. The text is 36 characters plus the terminator.
std::string VariableService::GuidText(const uint8_t g[16])
{
    char text[37];
    std::snprintf(text, sizeof text, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", g[3], g[2],
                  g[1], g[0], g[5], g[4], g[7], g[6], g[8], g[9], g[10], g[11], g[12], g[13], g[14], g[15]);
    return text;
}

VariableService::VariableService(Board& board, const nlohmann::json& description)
    : Device(board, "variable-service")
    , enabled_(!description.is_object() || description.value("enabled", true))
    , store_(board.Dir(), "uefi_vars.json", {}, UefiVariablesFormat())
    , buffers_(board, fwupdate::kVariableBufferTable)
{
    if (enabled_)
        board.Smi().Register(kCommand, "variable service", [this](SmiContext& context) { Handle(context); });
}

void VariableService::Populate() { buffers_.Publish(board_); }

void VariableService::Reset()
{
    // A clear-NV request of the flash services takes effect at the power cycle.
    if (auto* flash = board_.Find<FlashServices>(); flash && flash->ClearNvPending()) {
        // The variables are cleared before the request is dropped, so an exception from Clear
        // leaves the request pending.
        Clear();
        flash->ClearClearNvPending();
    }
}

void VariableService::Handle(SmiContext& context)
{
    AddressSpace& memory = board_.Memory();
    const uint64_t command = context.regs.esi;
    uint32_t word = 0;
    if (!memory.Read(command, &word, sizeof word))
        return;
    uint8_t status = kUnsupported;
    if (((word >> 8) & 0xFF) == kSetVariable) {
        uint32_t parameters = 0;
        memory.Read(command + fwupdate::kVariableCommandParameterOffset, &parameters, sizeof parameters);
        status = SetVariable(parameters);
    }
    const uint32_t answer = uint32_t(status) << 8 | kHandled;
    uint32_t flags = 0;
    memory.Read(command + fwupdate::kVariableCommandFlagsOffset, &flags, sizeof flags);
    flags = status == kOk ? flags & ~fwupdate::kVariableCommandFailed : flags | fwupdate::kVariableCommandFailed;
    memory.Write(command, &answer, sizeof answer);
    memory.Write(command + fwupdate::kVariableCommandFlagsOffset, &flags, sizeof flags);
}

uint8_t VariableService::SetVariable(uint64_t at)
{
    AddressSpace& memory = board_.Memory();
    SetVariableParameters parameters {};
    if (at == 0 || !memory.Read(at, &parameters, sizeof parameters))
        return kInvalidParameter;
    std::u16string name;
    for (uint32_t i = 0;; ++i) {
        // The limit counts the terminating zero, so the longest accepted name has 255 units.
        if (i == kMaxNameUnits)
            return kInvalidParameter;
        char16_t unit = 0;
        // The 2ull makes the sum 64 bits wide, so a name near the 4 GiB mark does not wrap around
        // to address 0.
        if (!memory.Read(parameters.nameAddress + 2ull * i, &unit, sizeof unit))
            return kInvalidParameter;
        if (unit == 0)
            break;
        name += unit;
    }
    if (name.empty())
        return kInvalidParameter;
    // Checked before the vector is allocated, since the size comes from the caller.
    if (parameters.dataSize > kMaxDataSize)
        return kBufferTooSmall;
    std::vector<uint8_t> data(parameters.dataSize);
    // With size 0 the data address is not looked at, so a delete may pass anything there.
    if (!data.empty() && !memory.Read(parameters.dataAddress, data.data(), data.size()))
        return kInvalidParameter;

    const std::string utf8 = Utf8(name);
    const std::string guid = GuidText(parameters.guid);
    const uint32_t attributes = parameters.attributes;
    bool found = false;
    // Rebuilds the list without the matching variable and then appends the new one, so a replaced
    // variable moves to the end and takes the new attributes.
    const bool stored = store_.Update([&](std::vector<uint8_t>& bytes) {
        nlohmann::json variables = Parse(bytes);
        nlohmann::json kept = nlohmann::json::array();
        for (auto& variable : variables) {
            if (variable.value("name", "") == utf8 && variable.value("guid", "") == guid)
                found = true;
            else
                kept.push_back(variable);
        }
        // Size 0 deletes the variable, as SetVariable does.
        if (!data.empty())
            kept.push_back({{"name", utf8}, {"guid", guid}, {"attributes", attributes}, {"data", data}});
        bytes = Serialize(kept);
    });
    if (!stored)
        return kDeviceError;
    // Deleting an absent variable is reported only after the store was written successfully; a
    // failed write comes back as kDeviceError instead.
    if (data.empty() && !found)
        return kNotFound;
    return kOk;
}

// Both strings must match exactly. The GUID has to be in the upper-case form GuidText produces.
std::optional<VariableService::Variable> VariableService::Get(const std::string& name, const std::string& guid)
{
    for (auto& variable : All()) {
        if (variable.name == name && variable.guid == guid)
            return variable;
    }
    return std::nullopt;
}

// Fields missing from a stored entry come back as an empty string, 0 or no data.
std::vector<VariableService::Variable> VariableService::All()
{
    std::vector<Variable> out;
    for (auto& variable : Parse(store_.Bytes()))
        out.push_back({variable.value("name", ""), variable.value("guid", ""), variable.value("attributes", 0u),
                       variable.value("data", std::vector<uint8_t> {})});
    return out;
}

void VariableService::Clear()
{
    // Leaves an empty JSON array in the store, which Parse reads as no variables.
    store_.Update([](std::vector<uint8_t>& bytes) { bytes = Serialize(nlohmann::json::array()); });
}

nlohmann::json VariableService::Status() const
{
    nlohmann::json names = nlohmann::json::array();
    for (auto& variable : Parse(store_.Bytes()))
        names.push_back(variable.value("name", "") + " {" + variable.value("guid", "") + "}");
    return {{"enabled", enabled_}, {"variables", names}};
}

} // namespace vboard
