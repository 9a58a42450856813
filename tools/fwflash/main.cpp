// fwflash: the update host. Loads libfwflash64.so on the virtual board and
// validates a capsule, updates the flash with it, or copies the flash out.
//   fwflash [--board DIR] [--caller-id ID] [--flags F] [--json] info | check CAP | update CAP [--verify] | backup FILE
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/hardware/select.h"
#include "platform/nexd/control.h"
#include "tools/fwflash/veld_host.h"

namespace fwflash {
namespace {

struct Options {
    std::string board;
    std::string library;
    std::string callerId = "0x0102"; // a direct-write tool
    std::string flags = "0";
    bool json = false;
    bool verify = false;
    bool hardware = false;
    bool hardwareWrites = false;
    std::string file;
};

// The run a subcommand reports: what it printed goes to stdout, or all of
// it as one JSON object with --json.
class Report {
public:
    explicit Report(const Options& options) : options_(options) { }
    nlohmann::json& Json() { return json_; }
    void Line(const std::string& text)
    {
        if (!options_.json)
            fmt::print("{}\n", text);
    }
    // Prints the outcome; returns the exit code.
    int Finish(uint32_t status, const std::string& message, const char* what)
    {
        json_["status"] = status;
        json_["message"] = message;
        if (options_.json) {
            fmt::print("{}\n", json_.dump(2));
        } else if (status != 0) {
            fmt::print(stderr, "fwflash: {} failed with status {:#010x}: {}\n", what, status, message);
        } else if (!message.empty()) {
            fmt::print("{}\n", message);
        }
        return status == 0 ? 0 : 1;
    }

private:
    const Options& options_;
    nlohmann::json json_ = nlohmann::json::object();
};

// A bar on the terminal, fed by the block counter and the progress records.
class ProgressBar {
public:
    ProgressBar(Library& library, bool enabled) : library_(library), enabled_(enabled && isatty(STDERR_FILENO)) { }
    void Start(const char* phase, int32_t total)
    {
        phase_ = phase;
        total_ = total;
        if (!enabled_)
            return;
        library_.OnProgress([this](const Progress& record) { Draw(record); });
    }
    void Stop()
    {
        library_.OnProgress(nullptr);
        if (enabled_ && drawn_)
            fmt::print(stderr, "\n");
        drawn_ = false;
    }

private:
    void Draw(const Progress& record)
    {
        const int32_t left = library_.BlockCount();
        const int32_t done = total_ > 0 ? std::clamp(total_ - left, 0, total_) : 0;
        const int width = 40;
        const int filled = total_ > 0 ? int(int64_t(done) * width / total_) : 0;
        fmt::print(stderr, "\r{} [{}{}] {:4}/{} blocks  {:#08x}", phase_, std::string(size_t(filled), '#'),
                   std::string(size_t(width - filled), ' '), done, total_, record.offset);
        drawn_ = true;
    }

    Library& library_;
    bool enabled_;
    const char* phase_ = "";
    int32_t total_ = 0;
    bool drawn_ = false;
};

uint32_t ParseNumber(const std::string& text, const char* what)
{
    size_t used = 0;
    unsigned long long value = 0;
    try {
        value = std::stoull(text, &used, 0);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used != text.size() || value > 0xFFFFFFFFull)
        throw CLI::ValidationError(what, "not a 32-bit number: " + text);
    return uint32_t(value);
}

bool Prepare(const Options& options, Library& library, std::string* error)
{
    if (options.hardware || options.hardwareWrites) {
        // On the hardware library: no board to choose, but the rights it needs.
        if (!hardware::Active())
            return *error = hardware::RunOnHardware(FWFLASH_HARDWARE_DIR, options.hardwareWrites), false;
        hardware::Status const status = hardware::QueryStatus();
        if (!status.missingRights.empty())
            return *error = fmt::format("cannot run on the hardware of {}: missing {}", status.machine,
                       status.missingRights),
                   false;
        fmt::print(stderr, "fwflash: hardware: {}{}; writes {}; write log: {}\n", status.machine,
            status.supportedBoard ? " (the supported board)" : "", status.writesEnabled ? "allowed" : "refused",
            status.writeLog);
    } else if (!options.board.empty() || std::getenv("VBOARD_DIR")) {
        const std::string dir = !options.board.empty() ? options.board : std::getenv("VBOARD_DIR");
        if (!vboard::UseBoard(dir, error))
            return false;
    }
    if (!library.Load(options.library, error))
        return false;
    library.CallerId() = int32_t(ParseNumber(options.callerId, "--caller-id"));
    return true;
}

int Info(const Options& options)
{
    Library library;
    std::string error;
    if (!Prepare(options, library, &error))
        return fmt::print(stderr, "fwflash: {}\n", error), 1;
    nlohmann::json info = {
        {"model", library.Text("VELD_mb", 32)},
        {"model_string", library.Text("VELD_Model_String", 32)},
        {"customer", library.Text("VELD_customer", 8)},
        {"version", library.Text("VELD_major_version", 4) + "." + library.Text("VELD_minor_version", 4)},
        {"date", library.Text("VELD_date", 12)},
        {"flash_size", library.Number("VELD_flash_size")},
        {"system_flags", library.Number("VELD_systemflag")},
        {"pm_base", library.Number("VELD_pmbase")},
        {"s5_sleep_type", library.Number("VELD_A_S5_Pkg")},
        {"logo", library.Number("VELD_logo")},
        {"product", library.Number("VELD_product")},
        {"boot_block_version", library.Number("VELD_boot_block_version")},
        {"hardware_compatible_version", library.Number("VELD_hardware_compatible_version")},
    };
    if (options.json) {
        fmt::print("{}\n", info.dump(2));
        return 0;
    }
    fmt::print("board     {} ({})\n", info["model_string"].get<std::string>(), info["model"].get<std::string>());
    fmt::print("customer  {}\n", info["customer"].get<std::string>());
    fmt::print("firmware  {} of {}\n", info["version"].get<std::string>(), info["date"].get<std::string>());
    fmt::print("flash     {} MiB\n", library.Number("VELD_flash_size") >> 20);
    fmt::print("pm base   {:#06x}, S5 type {}, system flags {:#x}\n", library.Number("VELD_pmbase"),
               library.Number("VELD_A_S5_Pkg"), library.Number("VELD_systemflag"));
    return 0;
}

// The regions an update with these flags writes where the capsule differs
// from the installed image (null: the installed image cannot be read).
nlohmann::json RegionList(uint32_t flags, const std::vector<uint8_t>& capsule, const std::vector<uint8_t>* installed)
{
    nlohmann::json regions = nlohmann::json::array();
    const uint8_t* image = capsule.data() + RomOffset(capsule);
    for (const Region& region : kRegions) {
        nlohmann::json row = {{"group", region.group}, {"name", region.name}, {"offset", region.offset},
                              {"length", region.length}, {"written", RegionWritten(region, flags)},
                              {"blocks", RegionWritten(region, flags) ? region.length / kBlockSize : 0}};
        if (installed && region.compareLength)
            row["differs"] = std::memcmp(image + region.offset, installed->data() + region.offset, region.compareLength) != 0;
        regions.push_back(row);
    }
    return regions;
}

void PrintRegions(Report& report, const nlohmann::json& regions)
{
    report.Line("regions an update writes where they differ:");
    for (const auto& row : regions) {
        if (!row["written"].get<bool>())
            continue;
        std::string differs;
        if (row.contains("differs"))
            differs = row["differs"].get<bool>() ? ", differs" : ", same as installed";
        report.Line(fmt::format("  {:#08x} {:>5} KiB  {} ({} blocks{})", row["offset"].get<uint32_t>(),
                                row["length"].get<uint32_t>() / 1024, row["name"].get<std::string>(),
                                row["blocks"].get<uint32_t>(), differs));
    }
}

int Check(const Options& options, bool thenUpdate)
{
    Library library;
    std::string error;
    if (!Prepare(options, library, &error))
        return fmt::print(stderr, "fwflash: {}\n", error), 1;
    auto capsule = ReadCapsule(options.file, &error);
    if (!capsule)
        return fmt::print(stderr, "fwflash: {}\n", error), 1;
    const uint32_t flags = ParseNumber(options.flags, "--flags");
    Report report(options);
    ProgressBar bar(library, !options.json);

    // Where the board allows a backup, the installed image tells which regions differ.
    std::vector<uint8_t> installed;
    const bool haveInstalled = library.Backup(installed) == 0;

    bar.Start("validating", 0);
    const uint32_t checked = library.Check(*capsule, flags);
    bar.Stop();
    const int32_t total = library.BlockCount();
    report.Json()["validation"] = {{"status", checked}, {"message", library.Message()}, {"blocks", total}};
    // Only a capsule the library accepted is compared with the installed image.
    const auto regions = RegionList(flags, *capsule, haveInstalled && checked == 0 ? &installed : nullptr);
    report.Json()["regions"] = regions;
    if (checked != 0)
        return report.Finish(checked, library.Message(), "validation");
    const bool firmwareDriven = FirmwareDrivenUpdate(uint32_t(library.CallerId()), flags);
    report.Json()["path"] = firmwareDriven ? "firmware" : "direct";
    if (firmwareDriven) {
        report.Line(fmt::format("{}: an update by caller {} is written by the firmware itself at the next reset", options.file,
                                options.callerId));
    } else {
        // A full update also erases both NV areas early, before it writes them.
        const double earlyEraseMs = (flags & 0x100) ? 0 : 96 * 45.0;
        report.Line(fmt::format("{}: {} blocks of 4 KiB at most, about {:.0f} s of flash time on the board", options.file,
                                total, (total * kBlockMilliseconds + earlyEraseMs) / 1000));
        PrintRegions(report, regions);
    }
    if (!thenUpdate)
        return report.Finish(0, library.Message(), "validation");

    const uint64_t startMs = vboard::BoardTimeMs();
    bar.Start("updating  ", total);
    const uint32_t updated = library.Update(*capsule, flags);
    bar.Stop();
    const uint64_t boardMs = vboard::BoardTimeMs() - startMs;
    report.Json()["update"] = {{"status", updated}, {"message", library.Message()}, {"board_time_ms", boardMs}};
    const std::string updateMessage = library.Message();
    if (updated != 0)
        return report.Finish(updated, updateMessage, "update");
    if (firmwareDriven) {
        // The library has handed the verified capsule over and left the flash
        // alone; its message on this path is not about this capsule.
        report.Json()["update"].erase("board_time_ms");
        if (options.verify)
            report.Line("verify skipped: the flash changes only at the next reset");
        return report.Finish(0, "capsule staged: the firmware applies it at the next reset (vboard reset)", "update");
    }
    report.Line(fmt::format("board time of the update: {:.1f} s", boardMs / 1000.0));

    if (options.verify) {
        std::vector<uint8_t> after;
        const uint32_t read = library.Backup(after);
        nlohmann::json verify = {{"status", read}};
        if (read != 0) {
            verify["skipped"] = library.Message();
            report.Line(fmt::format("verify skipped: {}", library.Message()));
        } else {
            // Compare against the capsule as the update adapted it.
            nlohmann::json differing = nlohmann::json::array();
            const uint8_t* image = capsule->data() + RomOffset(*capsule);
            for (const Region& region : kRegions) {
                if (RegionWritten(region, flags) && std::memcmp(image + region.offset, after.data() + region.offset, region.length) != 0)
                    differing.push_back(region.name);
            }
            verify["differing"] = differing;
            for (const auto& name : differing)
                report.Line(fmt::format("verify: region {} differs from the capsule", name.get<std::string>()));
            if (!differing.empty()) {
                report.Json()["verify"] = verify;
                return report.Finish(1, "the flash differs from the capsule after the update", "verify");
            }
            report.Line("verify: the flash holds the capsule's image");
        }
        report.Json()["verify"] = verify;
    }
    return report.Finish(0, updateMessage, "update");
}

int Backup(const Options& options)
{
    Library library;
    std::string error;
    if (!Prepare(options, library, &error))
        return fmt::print(stderr, "fwflash: {}\n", error), 1;
    Report report(options);
    std::vector<uint8_t> image;
    const uint32_t status = library.Backup(image);
    if (status != 0)
        return report.Finish(status, library.Message(), "backup");
    std::ofstream out(options.file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    if (!out.flush())
        return fmt::print(stderr, "fwflash: cannot write {}\n", options.file), 1;
    report.Json()["file"] = options.file;
    report.Json()["bytes"] = image.size();
    report.Line(fmt::format("{} bytes written to {}", image.size(), options.file));
    return report.Finish(0, library.Message(), "backup");
}

} // namespace
} // namespace fwflash

int main(int argc, char** argv)
{
    using namespace fwflash;
    CLI::App app {"Validate, write and read back the board's firmware through libfwflash64.so"};
    app.require_subcommand(1);
    app.fallthrough();
    Options options;
    app.add_option("--board", options.board, "board directory (default: $VBOARD_DIR or " + vboard::DefaultBoardDir() + ")");
    app.add_option("--library", options.library, "path of libfwflash64.so (default: $FWFLASH64_LIBRARY, then the build's own)");
    app.add_option("--caller-id", options.callerId, "VELD_caller_id of the calls (default 0x0102, a direct-write tool)");
    app.add_option("--flags", options.flags, "update flags (e.g. 0x100 for a partial update)");
    app.add_flag("--json", options.json, "machine-readable output");
    app.add_flag("--hardware", options.hardware, "run on this machine's hardware through the hardware library");
    app.add_flag("--hardware-writes", options.hardwareWrites,
        "with --hardware: allow writes on a machine that is not the supported board");

    int code = 0;
    app.add_subcommand("info", "board and firmware identity from the library's exports")->callback([&] { code = Info(options); });
    auto* check = app.add_subcommand("check", "validate a capsule and list the regions an update would write");
    check->add_option("CAP", options.file, "capsule file (.CAP)")->required();
    check->callback([&] { code = Check(options, false); });
    auto* update = app.add_subcommand("update", "validate a capsule, then update the flash with it");
    update->add_option("CAP", options.file, "capsule file (.CAP)")->required();
    update->add_flag("--verify", options.verify, "read the flash back afterwards and compare it with the capsule");
    update->callback([&] { code = Check(options, true); });
    auto* backup = app.add_subcommand("backup", "copy the installed 16 MiB image into a file");
    backup->add_option("FILE", options.file, "output file")->required();
    backup->callback([&] { code = Backup(options); });

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }
    return code;
}
