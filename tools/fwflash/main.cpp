// fwflash: the update host. Loads libfwflash64.so on the virtual board and
// validates a capsule, updates the flash with it, or copies the flash out.
//   fwflash [--board DIR] [--caller-id ID] [--flags F] [--json] [--progress MODE]
//           info | check CAP | update CAP [--verify] [--force] [--reinstall] | backup FILE [--force]
#include <csignal>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/nexd/control.h"
#include "tools/fwflash/exit_codes.h"
#include "tools/fwflash/veld_host.h"
#include "tools/host/loader.h"
#include "tools/text/command_line.h"
#include "tools/text/numbers.h"

namespace fwflash {
namespace {

using namespace flashtools;

// The adapted image of the update in progress, kept in the board directory
// until the update completes.
constexpr char kResumeName[] = "fwflash-resume.cap";
// Areas the library adapts to the installed firmware: the "BSA_" volume and
// the 64 KiB around the record area.
constexpr uint32_t kBsaArea = fwupdate::kBsaArea.offset, kBsaAreaLength = fwupdate::kBsaArea.length;
constexpr uint32_t kRecordRegion = fwupdate::OffsetOf(fwupdate::Region::Records),
                   kRecordRegionLength = fwupdate::LengthOf(fwupdate::Region::Records);
constexpr uint32_t kRecordArea = fwupdate::kRecordArea.offset, kRecordAreaLength = fwupdate::kRecordArea.length;
constexpr uint32_t kNoBsaCarryFlag = VELD_FLAG_NO_BSA_CARRY, kWholeRecordRegionFlag = VELD_FLAG_WHOLE_RECORD_AREA,
                   kPartialFlag = VELD_FLAG_PARTIAL;

struct Options {
    std::string board;
    std::string library;
    std::string callerId = fmt::format("{:#06x}", VELD_CALLER_DIRECT_TOOL); // a direct-write tool
    std::string flags = "0";
    bool json = false;
    std::string progress = "auto";
    bool verify = false;
    bool force = false;
    bool reinstall = false;
    bool hardware = false;
    bool hardwareWrites = false;
    std::string file;
    std::string commandLine;
};

struct StatusName {
    uint32_t status;
    const char* name;
};
constexpr StatusName kStatusNames[] = {
    {0x00000000, "success"},
    {VELD_ERR_PROJECT_MISMATCH, "project_mismatch"},
    {VELD_ERR_MODEL_MISMATCH, "model_mismatch"},
    {VELD_ERR_CUSTOMER_MISMATCH, "customer_mismatch"},
    {VELD_ERR_OUTDATED, "outdated"},
    {VELD_ERR_VOLUME_HEADER, "volume_header_missing"},
    {VELD_ERR_NO_ID_BLOCK, "no_id_block"},
    {VELD_ERR_DRIVER, "driver_error"},
    {VELD_ERR_BACKUP_SIZE, "backup_buffer_too_small"},
    {VELD_ERR_CALLER, "caller_not_accepted"},
    {VELD_ERR_BLOCKS_FAILED, "blocks_refused"},
    {VELD_ERR_FORMAT, "not_a_capsule"},
    {VELD_ERR_SECURE_LOAD, "secure_load_failed"},
    {VELD_ERR_SECURITY, "security_verification_failed"},
    {VELD_ERR_BACKUP_POLICY, "backup_refused_by_policy"},
};

// Needs an exact match. A status without a row still gives a printable name, so callers can put
// the result into JSON without testing for null.
const char* NameOf(uint32_t status)
{
    for (const auto& entry : kStatusNames) {
        if (entry.status == status)
            return entry.name;
    }
    return "unknown_status";
}

// The run a subcommand reports: what it printed goes to stdout, or all of
// it as one JSON object with --json.
class Report {
public:
    // Keeps a reference and no copy, so the options must outlive the report.
    explicit Report(const Options& options) : options_(options) { }
    // Fields added here come out when Finish prints the object, on failures as well. A command can
    // therefore fill in what it has learned before it knows how the run ends.
    nlohmann::json& Json() { return json_; }
    void Line(const std::string& text)
    {
        // Silent with --json, because stdout must then hold one JSON object and nothing else.
        if (!options_.json)
            fmt::print("{}\n", text);
    }
    // A library call's outcome: 0 is success, anything else "refused".
    int LibraryOutcome(uint32_t status, const std::string& message, const char* what)
    {
        if (status == 0)
            return Finish(kOk, 0, "success", message);
        return Finish(kRefused, status, NameOf(status), fmt::format("{} failed with status {:#010x}: {}", what, status, message));
    }
    // Prints the outcome; returns the exit code.
    int Finish(int code, uint32_t status, const std::string& name, const std::string& message)
    {
        // These five keys are written last and replace earlier fields of the same names. "ok"
        // follows the exit code and not the status: an update that succeeds but received SIGINT
        // (2) ends with code 130, so "ok" is false while "status" stays 0x00000000.
        json_["ok"] = code == kOk;
        json_["status"] = fmt::format("{:#010x}", status);
        json_["name"] = name;
        json_["message"] = message;
        json_["exit"] = code;
        if (options_.json)
            fmt::print("{}\n", json_.dump(2));
        else if (code != kOk)
            fmt::print(stderr, "fwflash: {}\n", message);
        else if (!message.empty())
            fmt::print("{}\n", message);
        return code;
    }

private:
    const Options& options_;
    nlohmann::json json_ = nlohmann::json::object();
};

// ---- Signals: deferred from the first erase to the end of the sequence ----

#ifdef FWFLASH_TEST_HOOKS
// The test hooks' numbers, decimal as strtol reads them (leading white space
// and a sign; what follows the digits is the hook's). A hook whose number
// cannot be read acts as one whose descriptor or signal does not work.
constexpr text::NumberFormat kHookFormat { .blanks = text::Blanks::Leading, .sign = text::Sign::Signed };
#endif

volatile sig_atomic_t g_writing = 0;
// The first signal that arrived while g_writing was set, or 0. The handler writes it and Check
// reads it after the update to choose the exit code. It is volatile sig_atomic_t because a handler
// may interrupt the program at any instruction.
volatile sig_atomic_t g_signal = 0;

// Behaves in two ways, chosen by g_writing: before the first erase or write the signal ends the
// process as usual, afterwards it is just recorded and the update runs on.
void OnSignal(int signal)
{
    if (!g_writing) {
        // Nothing erased yet: stopping now is safe.
        std::signal(signal, SIG_DFL);
        // The signal is blocked while its own handler runs, so this one stays pending until the
        // handler returns. It then meets the default action set above and ends the process, and
        // the parent sees a death by that signal.
        std::raise(signal);
        return;
    }
    // The first signal decides the exit code, and the notice is printed once however often the
    // user presses Ctrl-C.
    if (g_signal)
        return;
    g_signal = signal;
    // Written with write(2) because stdio and fmt are not async-signal-safe: the handler may have
    // interrupted a print that holds the stream's lock. The length leaves out the terminating zero
    // byte.
    static const char kNotice[] = "\nfwflash: the update cannot be stopped safely now; it will finish first, then exit\n";
    (void)!::write(STDERR_FILENO, kNotice, sizeof kNotice - 1);
}

// Installs OnSignal for the lifetime of the object and then restores what was there before. Check
// wraps it tightly around the library's Update call, so validation and verification keep the usual
// signal behaviour.
class SignalDeferral {
public:
    SignalDeferral()
    {
        struct sigaction action {};
        action.sa_handler = OnSignal;
        sigemptyset(&action.sa_mask);
        // Without SA_RESTART a deferred signal could make a blocking system call in the middle of
        // the update fail with EINTR, though the signal is meant to leave the update undisturbed.
        action.sa_flags = SA_RESTART;
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &action, &saved_[i]);
    }
    ~SignalDeferral()
    {
        for (size_t i = 0; i < std::size(kSignals); ++i)
            sigaction(kSignals[i], &saved_[i], nullptr);
        // OnRecord raises this flag and this is where it is lowered. g_signal is left alone on
        // purpose, as Check reads it after this object is gone.
        g_writing = 0;
    }

private:
    static constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
    // Element i holds the previous action of kSignals[i]; constructor and destructor must walk the
    // two arrays in step.
    struct sigaction saved_[std::size(kSignals)] {};
};

// ---- Progress: a bar on a terminal, a line per region elsewhere, or JSON lines ----

const Region* RegionAt(uint32_t offset)
{
    // The record area lies inside the 64 KiB record region: the smaller one is named.
    const Region* found = nullptr;
    // Looks through the whole table instead of stopping at the first hit, so the answer for nested
    // regions does not depend on the table's order.
    for (const Region& region : kRegions) {
        if (offset >= region.offset && offset < region.offset + region.length
            && (!found || region.length < found->length))
            found = &region;
    }
    // Null when no region covers the offset. Otherwise the pointer leads into kRegions itself, so
    // callers can compare two results by address to see whether the region changed.
    return found;
}

class ProgressView {
public:
    enum class Mode { Bar, Lines, Json, None };

    // An explicit json, none or plain wins over everything else. What remains is "auto": quiet
    // with --json, otherwise a bar if stderr is a terminal and lines if it is not.
    ProgressView(Library& library, const Options& options) : library_(library)
    {
        if (options.progress == "json")
            mode_ = Mode::Json;
        else if (options.progress == "none")
            mode_ = Mode::None;
        else if (options.progress == "plain")
            mode_ = Mode::Lines;
        else if (options.json)
            mode_ = Mode::None; // a script reading the object asks for --progress=json
        else
            mode_ = isatty(STDERR_FILENO) ? Mode::Bar : Mode::Lines;
    }
    // validation: the progress comes from the region steps (8 notifications
    // at most); otherwise from the block counter running down from total.
    void Start(const char* phase, bool validation, int32_t total)
    {
        // Every counter is reset because the object serves two phases in a row. Starting percent_
        // at -1 makes the first notification differ from it, so 0% is shown too.
        phase_ = phase;
        validation_ = validation;
        total_ = total;
        steps_ = 0;
        percent_ = -1;
        region_ = nullptr;
        writes_ = 0;
        // The callback captures this, so the object has to stay in place until Stop removes it.
        library_.OnProgress([this](const Progress& record) { OnRecord(record); });
    }
    void Stop()
    {
        // Must happen before the view goes away, since the library would otherwise call into a
        // dead object. The newline that follows ends the bar's line, which is redrawn with
        // carriage returns, and is left out if no bar was drawn.
        library_.OnProgress(nullptr);
        if (mode_ == Mode::Bar && drawn_)
            fmt::print(stderr, "\n");
        drawn_ = false;
    }

private:
    void OnRecord(const Progress& record)
    {
        if (!validation_ && (record.command == 0x20 || record.command == 0x22 || record.command == 0x23))
            g_writing = 1;
#ifdef FWFLASH_TEST_HOOKS
        // Tests: FWFLASH_TEST_SIGNAL_AT_WRITE=N:SIG raises SIG at the Nth block write.
        if (!validation_ && record.command == 0x23) {
            ++writes_;
            if (const char* hook = std::getenv("FWFLASH_TEST_SIGNAL_AT_WRITE")) {
                auto const at = text::ParseNumberPrefix(hook, kHookFormat);
                if (at && at->rest.starts_with(':') && at->value == writes_)
                    if (auto const signal = text::ParseNumberPrefix(at->rest.substr(1), kHookFormat))
                        std::raise(int(signal->value));
            }
        }
#endif
        if (mode_ == Mode::None)
            return;
        int percent = 0;
        const Region* region = nullptr;
        if (validation_) {
            // One notification after each region step.
            ++steps_;
            percent = std::min(100, steps_ * 100 / 8);
            region = StepRegion(steps_);
        } else {
            const int32_t left = library_.BlockCount();
            const int32_t done = total_ > 0 ? std::clamp(total_ - left, 0, total_) : 0;
            percent = total_ > 0 ? int(int64_t(done) * 100 / total_) : 0;
            if (record.command == 0x22 || record.command == 0x23)
                region = RegionAt(record.offset);
        }
        if (region && region != region_) {
            region_ = region;
            RegionLine(*region);
        }
        if (percent != percent_) {
            percent_ = percent;
            PercentLine(percent, record.offset);
        }
    }
    static const Region* StepRegion(int step)
    {
        for (const Region& region : kRegions) {
            if (region.group == step)
                return &region;
        }
        return nullptr;
    }
    void RegionLine(const Region& region)
    {
        if (mode_ == Mode::Json)
            fmt::print(stderr, "{}\n", nlohmann::json({{"phase", phase_}, {"region", region.name}, {"offset", region.offset}}).dump());
        else if (mode_ == Mode::Lines)
            fmt::print(stderr, "{}: {} at {:#08x}\n", phase_, region.name, region.offset);
    }
    void PercentLine(int percent, uint32_t offset)
    {
        if (mode_ == Mode::Json) {
            fmt::print(stderr, "{}\n", nlohmann::json({{"phase", phase_}, {"percent", percent}}).dump());
        } else if (mode_ == Mode::Bar) {
            const int width = 40, filled = percent * width / 100;
            fmt::print(stderr, "\r{:<10} [{}{}] {:3}%  {}", phase_, std::string(size_t(filled), '#'),
                       std::string(size_t(width - filled), ' '), percent, region_ ? region_->name : "");
            (void)offset;
            drawn_ = true;
        }
    }

    Library& library_;
    Mode mode_ = Mode::None;
    const char* phase_ = "";
    bool validation_ = false;
    int32_t total_ = 0;
    int steps_ = 0;
    int percent_ = -1;
    const Region* region_ = nullptr;
    unsigned writes_ = 0;
    bool drawn_ = false;
};

// ---- Setting up ----

// --caller-id and --flags: as strtoull reads them with base 0 (leading white
// space, a sign, 0x hex or a leading 0 octal), the whole text, in 32 bits.
constexpr text::NumberFormat kWordFormat { .base = text::Base::C, .blanks = text::Blanks::Leading,
    .sign = text::Sign::Wraps, .max = 0xFFFFFFFFu };

bool ParseNumber(const std::string& text, uint32_t* value)
{
    auto const parsed = text::ParseNumber(text, kWordFormat);
    if (!parsed)
        return false;
    *value = uint32_t(*parsed);
    return true;
}

// A board, its writer lock (when asked for) and the library, ready for calls.
struct Session {
    // Set from the board that was opened; it stays empty on the hardware library.
    std::string dir;
    // Members are destroyed in reverse order, so the library object goes before the lock does.
    // Keep this order, or another process could take the flash while this library still exists.
    std::unique_ptr<vboard::FlashWriterLock> writer;
    Library library;
    uint32_t flags = 0;
    uint32_t callerId = 0;
};

// Info asks for None so that it can still answer, and name the writer, while an update is running.
// Check and Backup ask for Writer.
enum class Lock { None, Writer };

// 0 when the session is ready; otherwise the exit code, after reporting.
int Open(const Options& options, Report& report, Session& session, Lock lock, const char* busyText)
{
    if (!ParseNumber(options.callerId, &session.callerId))
        return report.Finish(kBadInput, 0, "bad_input", "--caller-id is not a 32-bit number: " + options.callerId);
    if (!ParseNumber(options.flags, &session.flags))
        return report.Finish(kBadInput, 0, "bad_input", "--flags is not a 32-bit number: " + options.flags);
    std::string error;
    if (options.hardware || options.hardwareWrites) {
        // On the hardware library: no board to choose, but the rights it needs.
        if (!host::UseHardware("fwflash", FWFLASH_HARDWARE_DIR, options.hardwareWrites, host::Msrs::NotUsed, &error))
            return report.Finish(kNoBoard, 0, "no_hardware", error);
    } else {
        bool opened = false;
        try {
            opened = vboard::UseExistingBoard(options.board, &error);
        } catch (const std::exception& e) {
            error = e.what();
        }
        if (!opened)
            return report.Finish(kNoBoard, 0, "no_board", error);
        session.dir = vboard::CurrentBoardDir();
        if (lock == Lock::Writer) {
#ifdef FWFLASH_TEST_HOOKS
            // Tests: FWFLASH_TEST_START_FD=N waits for a byte on descriptor N
            // before the lock is tried, so that two runs reach it together.
            if (const char* fd = std::getenv("FWFLASH_TEST_START_FD")) {
                char byte = 0;
                auto const number = text::ParseNumberPrefix(fd, kHookFormat);
                if (!number || read(int(number->value), &byte, 1) != 1)
                    return report.Finish(kNoBoard, 0, "no_board", "the test's start signal did not come");
            }
#endif
            vboard::FlashWriter holder;
            switch (vboard::FlashWriterLock::Take(session.dir, options.commandLine, &session.writer, &holder, &error)) {
            case vboard::FlashWriterLock::Outcome::Taken:
                break;
            case vboard::FlashWriterLock::Outcome::Busy:
                report.Json()["writer"] = {{"pid", holder.pid}, {"command", holder.command}};
                return report.Finish(kFlashBusy, 0, "flash_busy",
                                     fmt::format("the board's flash is being written by {}: {}",
                                                 vboard::DescribeFlashWriter(holder), busyText));
            case vboard::FlashWriterLock::Outcome::Failed:
                return report.Finish(kNoBoard, 0, "no_board", error);
            }
        }
    }
    if (!session.library.Load(options.library, &error))
        return report.Finish(kNoBoard, 0, "no_library", error);
    session.library.CallerId() = int32_t(session.callerId);
    return kOk;
}

// What the library's message means for a status it returned: a refused
// caller leaves the previous call's text behind.
std::string Explain(uint32_t status, const std::string& message, uint32_t callerId)
{
    if (status == VELD_ERR_CALLER)
        return fmt::format("the library does not accept caller id {:#06x} (it accepts 0x01xx, 0x0200, 0x0202, 0x2101 and 0x0300)",
                           callerId);
    return message;
}

// The interrupted-update marker, reported as the firmware left it.
void ReportInterrupted(Report& report, bool resumeKept, const std::string& resumePath)
{
    // Just reports. The caller still has to decide on the exit code: Info ends with kInterrupted,
    // while Check may go on and complete the update.
    report.Json()["interrupted"] = true;
    report.Line("the last update was interrupted: the flash holds a mixture of old and new regions; an update with "
                "the capsule will complete it");
    // Info passes whether the file exists, Check whether it could also be read as a capsule, so
    // the two commands can differ on a damaged copy.
    if (resumeKept)
        report.Line(fmt::format("the adapted image of that update is kept in {}", resumePath));
}

int Info(const Options& options)
{
    Report report(options);
    Session session;
    if (int code = Open(options, report, session, Lock::None, ""); code != kOk)
        return code;
    Library& library = session.library;
    auto& info = report.Json();
    info["model"] = library.Text("VELD_mb", 32);
    info["model_string"] = library.Text("VELD_Model_String", 32);
    info["customer"] = library.Text("VELD_customer", 8);
    info["version"] = library.Text("VELD_major_version", 4) + "." + library.Text("VELD_minor_version", 4);
    info["date"] = library.Text("VELD_date", 12);
    info["flash_size"] = library.Number("VELD_flash_size");
    info["system_flags"] = library.Number("VELD_systemflag");
    info["pm_base"] = library.Number("VELD_pmbase");
    info["s5_sleep_type"] = library.Number("VELD_A_S5_Pkg");
    info["logo"] = library.Number("VELD_logo");
    info["product"] = library.Number("VELD_product");
    info["boot_block_version"] = library.Number("VELD_boot_block_version");
    info["hardware_compatible_version"] = library.Number("VELD_hardware_compatible_version");
    report.Line(fmt::format("board     {} ({})", info["model_string"].get<std::string>(), info["model"].get<std::string>()));
    report.Line(fmt::format("customer  {}", info["customer"].get<std::string>()));
    report.Line(fmt::format("firmware  {} of {}", info["version"].get<std::string>(), info["date"].get<std::string>()));
    report.Line(fmt::format("flash     {} MiB", library.Number("VELD_flash_size") >> 20));
    report.Line(fmt::format("pm base   {:#06x}, S5 type {}, system flags {:#x}", library.Number("VELD_pmbase"),
                            library.Number("VELD_A_S5_Pkg"), library.Number("VELD_systemflag")));
    if (auto top = FlashWindow::Map(fwupdate::kIdSearchOffset, fwupdate::kIdSearchLength)) {
        if (auto id = ReadIdBlock(top->At(fwupdate::kIdSearchOffset)))
            info["installed_id"] = {{"model", id->model}, {"customer", id->customer}, {"project", id->project}, {"outdated", id->outdated}};
        else
            info["installed_id"] = nullptr;
    }
    info["interrupted"] = false;
    if (auto writer = vboard::FlashWriterLock::Holder(session.dir)) {
        info["writer"] = {{"pid", writer->pid}, {"command", writer->command}};
        return report.Finish(kOk, 0, "success", fmt::format("an update is running: {}", vboard::DescribeFlashWriter(*writer)));
    }
    if (ReadCmos(kCmosUpdateMarker) == kUpdateInProgress) {
        const std::string resume = (std::filesystem::path(session.dir) / kResumeName).string();
        ReportInterrupted(report, std::filesystem::exists(resume), resume);
        return report.Finish(kInterrupted, 0, "interrupted_update", "the last update was interrupted; update with the capsule to complete it");
    }
    return report.Finish(kOk, 0, "success", "");
}

nlohmann::json IdJson(const std::optional<IdBlock>& id)
{
    // Becomes JSON null, so the key is present even without a block.
    if (!id)
        return nullptr;
    return {{"model", id->model}, {"customer", id->customer}, {"project", id->project}, {"outdated", id->outdated}};
}

std::string IdText(const std::optional<IdBlock>& id)
{
    if (!id)
        return "no identification block";
    return fmt::format("model {}, customer {}, project {}{}", id->model, id->customer, id->project, id->outdated ? ", outdated" : "");
}

// The board's fields that differ in the capsule's identification block.
std::vector<std::string> DifferingFields(const IdBlock& capsule, const std::optional<IdBlock>& installed, const Library& library)
{
    // If the flash has no readable block, the library's own idea of the board stands in, and the
    // built-in code for the project. The comparison is then still made instead of letting a
    // foreign capsule pass for want of data.
    const std::string model = installed ? installed->model : library.Text("VELD_mb", 32);
    const std::string customer = installed ? installed->customer : library.Text("VELD_customer", 8);
    const std::string project = installed ? installed->project : kProjectCode;
    std::vector<std::string> fields;
    if (capsule.model != model)
        fields.push_back(fmt::format("model {} (the board has {})", capsule.model, model));
    if (capsule.customer != customer)
        fields.push_back(fmt::format("customer {} (the board has {})", capsule.customer, customer));
    if (capsule.project != project)
        fields.push_back(fmt::format("project code {} (the board has {})", capsule.project, project));
    // Empty means the capsule is for this board. The outdated mark is not compared here.
    return fields;
}

std::string Join(const std::vector<std::string>& parts, const char* separator)
{
    std::string text;
    for (const auto& part : parts)
        text += (text.empty() ? "" : separator) + part;
    return text;
}

bool AllErased(const uint8_t* data, uint32_t length)
{
    // 0xFF is what erased NOR flash reads as. A length of 0 counts as erased.
    return std::all_of(data, data + length, [](uint8_t b) { return b == 0xFF; });
}

// Reads the whole flash back. The library refuses a backup on every board
// with secure flash; where that firmware's own policy still grants read-back,
// the flash window is read instead (the bytes the library's backup copies).
uint32_t ReadBack(Library& library, std::vector<uint8_t>& image, std::string* message)
{
    constexpr uint32_t kRefusedByPolicy = VELD_ERR_BACKUP_POLICY;
    const uint32_t status = library.Backup(image);
    *message = library.Message();
    if (status != kRefusedByPolicy)
        return status;
    const std::optional<bool> grants = FirmwareGrantsReadBack();
    if (!grants || !*grants)
        return status;
    auto window = ReadInstalledImage();
    if (!window)
        return status;
    image = std::move(*window);
    *message = "Image read through the flash window: the firmware's policy grants read-back.";
    return 0;
}

// Region by region: whether the adapted capsule differs from the installed
// image where an update writes, the blocks that would change, and their
// flash time. Returns the number of blocks that change.
std::optional<uint32_t> CompareRegions(Report& report, uint32_t flags, const uint8_t* image, double* ms)
{
    nlohmann::json rows = nlohmann::json::array();
    uint32_t changed = 0;
    *ms = 0;
    const bool full = (flags & kPartialFlag) == 0;
    for (const Region& region : kRegions) {
        if (!RegionWritten(region, flags))
            continue;
        // The library writes a compared region only where its compared part differs.
        bool written = region.compareLength == 0;
        if (!written && !ReadFlashPieces(region.offset, region.compareLength, [&](uint32_t at, std::span<const uint8_t> installed) {
                written = std::memcmp(image + at, installed.data(), installed.size()) != 0;
                return !written;
            }))
            return std::nullopt;
        uint32_t blocks = 0;
        // A full update erases both NV areas early and writes them again,
        // whatever they hold.
        const bool rewritten = region.group == 6 && full;
        uint32_t touched = 0;
        if ((written || rewritten) && !ReadFlashPieces(region.offset, region.length, [&](uint32_t at, std::span<const uint8_t> installed) {
                for (uint32_t block = 0; block < installed.size(); block += kBlockSize) {
                    const uint8_t* held = installed.data() + block;
                    blocks += written && std::memcmp(image + at + block, held, kBlockSize) != 0;
                    touched += rewritten && !(AllErased(image + at + block, kBlockSize) && AllErased(held, kBlockSize));
                }
                return true;
            }))
            return std::nullopt;
        const double regionMs = (rewritten ? touched : blocks) * kBlockMilliseconds;
        changed += blocks;
        *ms += regionMs;
        rows.push_back({{"group", region.group}, {"name", region.name}, {"offset", region.offset}, {"length", region.length},
                        {"differs", blocks > 0}, {"blocks", blocks}, {"flash_ms", regionMs}});
        report.Line(fmt::format("  {:#08x} {:>5} KiB  {:<28} {}", region.offset, region.length / 1024, region.name,
                                blocks ? fmt::format("differs: {} blocks, about {:.1f} s", blocks, regionMs / 1000)
                                       : std::string("same as installed")));
    }
    report.Json()["regions"] = rows;
    return changed;
}

// The resume copy as the interrupted update would have written it: the
// capsule's bytes, with the adapted areas of the copy, if the copy is of
// this capsule. False when it is of another one.
bool ResumeFrom(CapsuleBytes& capsule, const CapsuleBytes& copy)
{
    const uint32_t rom = RomOffset(capsule);
    if (RomOffset(copy) != rom)
        return false;
    auto same = [&](uint32_t from, uint32_t to) {
        return std::equal(capsule.begin() + rom + from, capsule.begin() + rom + to, copy.begin() + rom + from);
    };
    if (!std::equal(capsule.begin(), capsule.begin() + rom, copy.begin()) || !same(0, kRecordRegion)
        || !same(kRecordRegion + kRecordRegionLength, kBsaArea) || !same(kBsaArea + kBsaAreaLength, kFlashSize))
        return false;
    return true;
}

void TakeAdaptedAreas(CapsuleBytes& capsule, const CapsuleBytes& copy)
{
    const uint32_t rom = RomOffset(capsule);
    std::copy_n(copy.begin() + rom + kBsaArea, kBsaAreaLength, capsule.begin() + rom + kBsaArea);
    std::copy_n(copy.begin() + rom + kRecordRegion, kRecordRegionLength, capsule.begin() + rom + kRecordRegion);
}

int Check(const Options& options, bool thenUpdate)
{
    Report report(options);
    std::string error;
    // On real hardware the writes may outlast a lease: the capsule is copied.
    const bool mayMap = !options.hardware && !options.hardwareWrites;
    auto capsule = ReadCapsule(options.file, &error, mayMap);
    if (!capsule)
        return report.Finish(kBadInput, 0, "bad_input", error);
    Session session;
    const char* busy = thenUpdate ? "nothing was sent to the firmware; try again when it has finished"
                                  : "an update is running; check again when it has finished";
    if (int code = Open(options, report, session, Lock::Writer, busy); code != kOk)
        return code;
    Library& library = session.library;
    uint32_t flags = session.flags;
    const uint8_t* image = capsule->data() + RomOffset(*capsule);

    const bool interrupted = ReadCmos(kCmosUpdateMarker) == kUpdateInProgress;
    const std::string resumePath = (std::filesystem::path(session.dir) / kResumeName).string();
    std::optional<CapsuleBytes> resume;
    if (interrupted) {
        std::string ignored;
        resume = std::filesystem::exists(resumePath) ? ReadCapsule(resumePath, &ignored, mayMap) : std::nullopt;
        ReportInterrupted(report, resume.has_value(), resumePath);
    }
    report.Json()["interrupted"] = interrupted;

    // The capsule's identity beside the installed one; a capsule for another
    // board is refused before anything reaches the firmware.
    // The flash is read through its window a piece at a time, so that this
    // run's memory stays near the capsule's own size.
    std::optional<IdBlock> installedId;
    bool installed = false;
    if (auto top = FlashWindow::Map(fwupdate::kIdSearchOffset, fwupdate::kIdSearchLength)) {
        installed = true;
        installedId = ReadIdBlock(top->At(fwupdate::kIdSearchOffset));
    }
    const auto capsuleId = ReadIdBlock(image + fwupdate::kIdSearchOffset);
    report.Json()["capsule_id"] = IdJson(capsuleId);
    report.Json()["installed_id"] = IdJson(installedId);
    report.Line(fmt::format("capsule   {}", IdText(capsuleId)));
    report.Line(fmt::format("installed {}", IdText(installedId)));
    std::vector<std::string> differing;
    if (!capsuleId)
        differing.push_back("the capsule has no identification block ($BOOTEFI$ in the top 1 MiB of its image)");
    else
        differing = DifferingFields(*capsuleId, installedId, library);
    if (!differing.empty()) {
        if (!options.force)
            return report.Finish(kBadInput, 0, "foreign_capsule",
                                 fmt::format("{} is not firmware for this board: {}; nothing was sent (--force overrides)",
                                             options.file, Join(differing, ", ")));
        report.Line(fmt::format("--force: going on with a capsule that differs from this board: {}. If it is not this "
                                "board's firmware the board may not start, and later updates for this board may be refused",
                                Join(differing, ", ")));
        report.Json()["forced"] = differing;
    }

    // An interrupted update of this capsule resumes from its kept adapted image.
    const bool firmwareDriven = FirmwareDrivenUpdate(session.callerId, flags);
    bool resuming = false;
    if (thenUpdate && interrupted && resume && !firmwareDriven) {
        if (ResumeFrom(*capsule, *resume)) {
            resuming = true;
            // The areas the interrupted run adapted come from the copy, not
            // from the mixture now in the flash.
            flags |= kNoBsaCarryFlag | kWholeRecordRegionFlag;
            report.Line(fmt::format("resuming the interrupted update from the adapted image kept in {}", resumePath));
        } else if (!options.force) {
            return report.Finish(kBadInput, 0, "interrupted_update",
                                 fmt::format("the interrupted update was of another capsule: complete it with `fwflash update {}` "
                                             "(--force installs {} and loses the board's own data that update carried over)",
                                             resumePath, options.file));
        }
    }
    report.Json()["resumed"] = resuming;

    // Read-back verification is asked for before anything is written.
    std::vector<uint8_t> readBack;
    if (thenUpdate && options.verify && !firmwareDriven) {
        std::string readMessage;
        const uint32_t read = ReadBack(library, readBack, &readMessage);
        if (read != 0)
            return report.Finish(kVerifyFailed, read, NameOf(read),
                                 fmt::format("--verify needs the flash read back, and the board refuses it ({}); nothing was written",
                                             readMessage));
    }

    ProgressView progress(library, options);
    progress.Start("validating", true, 0);
    const uint32_t checked = library.Check(*capsule, flags);
    progress.Stop();
    const int32_t total = library.BlockCount();
    report.Json()["validation"] = {{"status", fmt::format("{:#010x}", checked)}, {"message", library.Message()}, {"blocks", total}};
    if (checked != 0)
        return report.Finish(kRefused, checked, NameOf(checked),
                             fmt::format("validation failed with status {:#010x}: {}", checked,
                                         Explain(checked, library.Message(), session.callerId)));
    const std::string validated = library.Message();
    report.Json()["path"] = firmwareDriven ? "firmware" : "direct";
    if (resuming)
        TakeAdaptedAreas(*capsule, *resume);

    // What an update would change, by region.
    bool identical = false;
    double flashMs = 0;
    if (installed) {
        report.Line("regions an update writes:");
        const auto changed = CompareRegions(report, flags, image, &flashMs);
        installed = changed.has_value();
        identical = changed == 0u;
        report.Json()["flash_ms"] = flashMs;
        if (!identical)
            report.Line(fmt::format("about {:.1f} s of flash time on the board", flashMs / 1000));
    }
    if (identical && !interrupted && !(thenUpdate && options.reinstall)) {
        report.Json()["identical"] = true;
        return report.Finish(kOk, 0, "identical", "identical to the installed image: nothing to do");
    }
    if (!thenUpdate) {
        if (interrupted)
            return report.Finish(kInterrupted, 0, "interrupted_update",
                                 "the capsule validates; the last update was interrupted, and an update with it will complete it");
        return report.Finish(kOk, 0, "success", validated);
    }

#ifdef FWFLASH_TEST_HOOKS
    // Tests: FWFLASH_TEST_BEFORE_WRITING_FDS=R:W writes a byte to descriptor
    // W, then waits for one on R, before the capsule's lease is looked at:
    // a test asks to write the capsule meanwhile.
    if (const char* fds = std::getenv("FWFLASH_TEST_BEFORE_WRITING_FDS")) {
        auto const readFd = text::ParseNumberPrefix(fds, kHookFormat);
        auto const writeFd = readFd && readFd->rest.starts_with(':')
            ? text::ParseNumberPrefix(readFd->rest.substr(1), kHookFormat)
            : std::nullopt;
        char byte = 0;
        ssize_t got = -1;
        if (writeFd && write(int(writeFd->value), &byte, 1) == 1) {
            while ((got = read(int(readFd->value), &byte, 1)) < 0 && errno == EINTR) { }
        }
        if (got != 1)
            return report.Finish(kBadInput, 0, "bad_input", "the test's signal to go on did not come");
    }
#endif
    // A mapped capsule whose file another process wants to write: it waits
    // for this run, but the update does not start with bytes in question.
    if (capsule->WriterWaiting() || (resume && resume->WriterWaiting()))
        return report.Finish(kBadInput, 0, "capsule_changing",
                             fmt::format("{} is being written by another process; nothing was written", options.file));

    // Before the first erase: the adapted image, for resuming after an interruption.
    if (!firmwareDriven && !resuming && installed) {
        // Around the record area the update keeps what is installed; the copy
        // is written from its pieces rather than made whole in memory.
        const uint32_t rom = RomOffset(*capsule);
        const uint8_t* cap = capsule->data();
        const auto records = FlashWindow::Map(kRecordRegion, kRecordRegionLength);
        if (!records)
            error = "the flash window cannot be mapped";
        const std::span<const uint8_t> pieces[] = {
            {cap, rom + kRecordRegion},
            {records ? records->At(kRecordRegion) : nullptr, kRecordArea - kRecordRegion},
            {cap + rom + kRecordArea, kRecordAreaLength},
            {records ? records->At(kRecordArea + kRecordAreaLength) : nullptr,
             kRecordRegion + kRecordRegionLength - (kRecordArea + kRecordAreaLength)},
            {cap + rom + kRecordRegion + kRecordRegionLength, capsule->size() - (rom + kRecordRegion + kRecordRegionLength)},
        };
        if (!records || !WriteFileAtomically(resumePath, pieces, &error))
            return report.Finish(kRefused, 0, "cannot_keep_image",
                                 fmt::format("cannot keep the adapted image before writing ({}); nothing was written", error));
    }

    const uint64_t startMs = vboard::BoardTimeMs();
    uint32_t updated = 0;
    {
        SignalDeferral deferral;
        progress.Start("updating", false, total);
        updated = library.Update(*capsule, flags);
        progress.Stop();
    }
    const int signal = g_signal;
    const int signalExit = signal ? kSignalBase + signal : kOk;
    const uint64_t boardMs = vboard::BoardTimeMs() - startMs;
    const std::string message = library.Message();
    report.Json()["update"] = {{"status", fmt::format("{:#010x}", updated)}, {"message", message}};
    if (signal)
        report.Json()["signal"] = signal;
    if (updated != 0) {
        const int code = report.Finish(signal ? signalExit : kRefused, updated, NameOf(updated),
                                       fmt::format("update failed with status {:#010x}: {}", updated,
                                                   Explain(updated, message, session.callerId)));
        return code;
    }
    if (firmwareDriven) {
        // The library has handed the verified capsule over and left the flash
        // alone; its message on this path is not about this capsule.
        if (options.verify)
            report.Line("verify: the flash changes only at the next reset; read it back after `vboard reset`");
        return report.Finish(signalExit, 0, "staged",
                             "capsule staged: the firmware writes it itself at the next reset (vboard reset)");
    }
    std::error_code ignored;
    std::filesystem::remove(resumePath, ignored);
    report.Json()["update"]["board_time_ms"] = boardMs;
    report.Line(fmt::format("board time of the update: {:.1f} s", boardMs / 1000.0));

    if (options.verify) {
        std::vector<uint8_t> after;
        std::string readMessage;
        const uint32_t read = ReadBack(library, after, &readMessage);
        if (read != 0)
            return report.Finish(kVerifyFailed, read, NameOf(read),
                                 fmt::format("verify failed: the board refused the read-back ({})", readMessage));
        nlohmann::json regions = nlohmann::json::array();
        for (const Region& region : kRegions) {
            if (RegionWritten(region, flags) && std::memcmp(image + region.offset, after.data() + region.offset, region.length) != 0)
                regions.push_back(region.name);
        }
        report.Json()["verify"] = {{"differing", regions}};
        if (!regions.empty())
            return report.Finish(kVerifyFailed, 0, "verify_failed",
                                 fmt::format("verify failed: the flash differs from the capsule in {}", regions.dump()));
        report.Line("verify: the flash holds the capsule's image");
    }
    return report.Finish(signalExit, 0, signal ? "signal" : "success",
                         signal ? fmt::format("{}; exiting for signal {} received during the update", message, signal) : message);
}

int Backup(const Options& options)
{
    Report report(options);
    std::error_code ec;
    // symlink_status does not follow links, so a dangling link also counts as an existing file.
    // The test comes before the board is opened, which spares a whole flash read for a name that
    // would be refused.
    if (std::filesystem::exists(std::filesystem::symlink_status(options.file, ec)) && !options.force)
        return report.Finish(kBadInput, 0, "file_exists", fmt::format("{} exists; --force replaces it", options.file));
    Session session;
    // The writer lock keeps an update from changing the flash halfway through the copy.
    if (int code = Open(options, report, session, Lock::Writer, "no backup now; try again when it has finished"); code != kOk)
        return code;
    std::vector<uint8_t> image;
    std::string message;
    const uint32_t status = ReadBack(session.library, image, &message);
    if (status != 0)
        return report.LibraryOutcome(status, message, "backup");
    std::string error;
    if (!WriteFileAtomically(options.file, image, &error))
        return report.Finish(kBadInput, 0, "cannot_write", error);
    report.Json()["file"] = options.file;
    report.Json()["bytes"] = image.size();
    report.Line(fmt::format("{} bytes written to {}", image.size(), options.file));
    return report.Finish(kOk, 0, "success", message);
}

} // namespace
} // namespace fwflash

int main(int argc, char** argv)
{
    using namespace fwflash;
    Options options;
    for (int i = 0; i < argc; ++i)
        options.commandLine += (i ? " " : "") + std::string(i ? argv[i] : "fwflash");
    const bool json = std::any_of(argv + 1, argv + argc, [](const char* arg) { return std::strcmp(arg, "--json") == 0; });
    auto fail = [&](int code, const char* name, const std::string& message) {
        if (json)
            fmt::print("{}\n", nlohmann::json({{"ok", false}, {"status", "0x00000000"}, {"name", name}, {"message", message},
                                               {"exit", code}}).dump(2));
        else
            fmt::print(stderr, "fwflash: {}\n", message);
        return code;
    };
    try {
        CLI::App app {"Validate, write and read back the board's firmware through libfwflash64.so"};
        app.require_subcommand(1);
        app.fallthrough();
        app.footer(flashtools::kExitCodeTable);
        app.add_option("--board", options.board, "board directory (default: $VBOARD_DIR or " + vboard::DefaultBoardDir() + ")");
        app.add_option("--library", options.library, "path of libfwflash64.so (default: $FWFLASH64_LIBRARY, then the build's own)");
        app.add_option("--caller-id", options.callerId, "VELD_caller_id of the calls (default 0x0102, a direct-write tool)");
        app.add_option("--flags", options.flags, "update flags (e.g. 0x100 for a partial update)");
        app.add_flag("--json", options.json, "every outcome as one JSON object on stdout");
        app.add_flag("--hardware", options.hardware, "run on this machine's hardware through the hardware library");
        app.add_flag("--hardware-writes", options.hardwareWrites,
                     "with --hardware: allow writes on a machine that is not the supported board");
        app.add_option("--progress", options.progress,
                       "auto (a bar on a terminal, a line per region elsewhere), plain, json (JSON lines on stderr) or none")
            ->check(CLI::IsMember({"auto", "plain", "json", "none"}));

        int code = 0;
        app.add_subcommand("info", "board and firmware identity, and whether an update was interrupted")->callback([&] {
            code = Info(options);
        });
        auto* check = app.add_subcommand("check", "validate a capsule and show what an update would change");
        check->add_option("CAP", options.file, "capsule file (.CAP)")->required();
        check->add_flag("--force", options.force, "go on with a capsule whose identity differs from the board's");
        check->callback([&] { code = Check(options, false); });
        auto* update = app.add_subcommand("update", "validate a capsule, then update the flash with it");
        update->add_option("CAP", options.file, "capsule file (.CAP)")->required();
        update->add_flag("--verify", options.verify, "read the flash back afterwards and compare it (refused up front where the board allows no read-back)");
        update->add_flag("--force", options.force, "install a capsule whose identity differs from the board's");
        update->add_flag("--reinstall", options.reinstall, "write a capsule identical to the installed image all the same");
        update->callback([&] { code = Check(options, true); });
        auto* backup = app.add_subcommand("backup", "copy the installed 16 MiB image into a file");
        backup->add_option("FILE", options.file, "output file")->required();
        backup->add_flag("--force", options.force, "replace an existing file");
        backup->callback([&] { code = Backup(options); });

        if (const auto exit = text::ParseCommandLine(app, argc, argv, [&](const CLI::ParseError& e) {
                return fail(flashtools::kBadInput, "bad_input", std::string(e.what()) + " (fwflash --help shows the usage)");
            }))
            return *exit;
        return code;
    } catch (const std::exception& e) {
        return fail(flashtools::kRefused, "error", e.what());
    }
}
