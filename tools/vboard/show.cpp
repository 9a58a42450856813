// vboard show [--board DIR] [--json]: what the board is made of and holds.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "fwupdate/smi_records.h"
#include "platform/nexd/control.h"
#include "platform/nexd/flash_writer_lock.h"
#include "tools/vboard/command.h"

namespace vboard::tool {
namespace {

// Shows the board's status from one JSON document, printed as it is or laid out as text. The show
// callback parses BoardStatusJson, adds a firmware_update entry from the CMOS marker and the flash
// writer lock, and passes the result on to PrintText. Keys read with at() must be present, as a
// missing one throws, while value() falls back to a default. Hex pads to a number of digits not
// counting the 0x, and gives a dash for anything that is not a number.
std::string Hex(const nlohmann::json& value, int width = 8)
{
    return value.is_number() ? fmt::format("{:#0{}x}", value.get<uint64_t>(), width + 2) : "-";
}

void PrintText(const nlohmann::json& s)
{
    fmt::print("board        {}\n", s.value("board", ""));
    fmt::print("description  {}: {}\n", s.value("name", ""), s.value("summary", ""));
    fmt::print("board time   {} ms, {} power cycles\n", s.value("board_time_ms", 0), s.value("power_cycles", 0));

    fmt::print("\nmemory\n");
    for (const auto& r : s.at("memory"))
        fmt::print("  {}-{}  {:<7} {}\n", Hex(r.at("base")), Hex(r.at("base").get<uint64_t>() + r.at("size").get<uint64_t>() - 1),
            r.value("kind", ""), r.value("name", ""));
    fmt::print("  open mappings {}, open allocations {}\n", s.value("open_mappings", 0), s.value("open_allocations", 0));

    fmt::print("\nports\n");
    for (const auto& w : s.at("ports"))
        fmt::print("  {}-{}  {}\n", Hex(w.at("base"), 4), Hex(w.at("base").get<uint64_t>() + w.at("size").get<uint64_t>() - 1, 4),
            w.value("name", ""));

    const auto& devices = s.at("devices");
    if (devices.contains("acpi")) {
        const auto& acpi = devices.at("acpi");
        fmt::print("\nACPI tables\n");
        for (const char* t : { "rsdp", "rsdt", "fadt", "facs", "dsdt", "hpet" })
            fmt::print("  {:<6} {}\n", t == std::string("fadt") ? acpi.value("fadt_signature", "FACP") : t, Hex(acpi.at(t)));
        for (const auto& [name, value] : acpi.at("names").items())
            fmt::print("  {:<6} {}\n", name, value.is_null() ? std::string("(not published)") : Hex(value));
    }
    if (devices.contains("post")) {
        std::string codes;
        for (const auto& c : devices.at("post").at("recent"))
            codes += fmt::format(" {:02X}", c.get<unsigned>());
        fmt::print("\nPOST codes  {}\n", codes.empty() ? std::string(" (none)") : codes);
    }
    if (s.contains("firmware_update")) {
        const auto& update = s.at("firmware_update");
        fmt::print("\nfirmware update\n");
        if (update.at("writer").is_string())
            fmt::print("  running: the flash is being written by {}\n", update.at("writer").get<std::string>());
        if (update.at("interrupted").get<bool>())
            fmt::print("  the last update was interrupted (CMOS 0x{:02X} = 0x{:02X}): the flash holds a mixture of old and new "
                       "regions; an update with its capsule completes it\n",
                       fwupdate::kCmosUpdateMarker, fwupdate::kUpdateInProgress);
        if (!update.at("writer").is_string() && !update.at("interrupted").get<bool>())
            fmt::print("  (none running, none interrupted)\n");
    }
    // Device states that belong to one process: whose they are.
    fmt::print("\nheld\n");
    bool anyHeld = false;
    for (const auto& [name, status] : devices.items()) {
        if (!status.is_object() || !status.contains("held") || status.at("held").is_null())
            continue;
        const auto& h = status.at("held");
        fmt::print("  {:<10} {} held by process {}{} since board time {} ms\n", name, h.value("what", ""), h.value("pid", 0),
            h.value("alive", true) ? "" : " (ended: cleared at the next access)", h.value("since_ms", 0));
        anyHeld = true;
    }
    if (!anyHeld)
        fmt::print("  (nothing)\n");
    fmt::print("\ndevices\n");
    for (const auto& [name, status] : devices.items()) {
        if (name != "acpi" && name != "post")
            fmt::print("  {:<10} {}\n", name, status.dump());
    }
}

} // namespace

void AddShowCommand(CLI::App& app, Options& options)
{
    auto* cmd = app.add_subcommand("show", "Show the board: description, memory map, ports, ACPI tables, devices");
    cmd->callback([&options] {
        if (!OpenBoard(options))
            Exit(1);
        auto status = nlohmann::json::parse(BoardStatusJson());
        // The firmware's update marker (set from an update's first write to
        // its end) and the flash writer running now.
        const auto& cmos = status["devices"]["cmos"]["nonzero"];
        const bool interrupted = cmos.is_object()
            && cmos.value(fmt::format("{:#04x}", fwupdate::kCmosUpdateMarker), 0) == fwupdate::kUpdateInProgress;
        const auto writer = FlashWriterLock::Holder(CurrentBoardDir());
        status["firmware_update"] = {{"interrupted", interrupted && !writer},
                                     {"writer", writer ? nlohmann::json(DescribeFlashWriter(*writer)) : nlohmann::json()}};
        if (options.json)
            fmt::print("{}\n", status.dump(2));
        else
            PrintText(status);
    });
}

} // namespace vboard::tool
