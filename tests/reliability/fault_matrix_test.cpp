// The fault matrix: every fault the virtual board injects (rows) against
// every registered item's get and sets and the update library's validation,
// update and backup (columns). Each row runs in a forked child on a board
// of its own, since the plug-in builds its items once per process; the
// fault is in place before the plug-in attaches unless the row says it
// comes later.
//
// What every cell must show, whatever the fault:
// - the child ends normally (no crash, no abort);
// - no item answers the STS_UNSET sentinel, and the library never answers
//   its all-ones sentinel and always leaves a message;
// - an item's failed set leaves every firmware variable file byte-identical,
//   and a successful one writes the bytes it wrote on a board without the
//   fault (a success stands for a change that happened);
// - a validation or backup leaves the flash as it was; an update leaves each
//   4 KiB block either as it was or as a fault-free update writes it, and a
//   successful update leaves all of them written.
//
// The first row is the board without a fault: it records the requests each
// item's sets send, the variable bytes they write, and the flash after an
// update, which the later rows are held to. The coverage table goes to
// stdout at the end.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/oc_mailbox.h"
#include "platform/nexd/devices/smbus_host.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware_image.h"
#include "tests/common/fresh_process.h"
#include "tools/boardctl/fan_items.h"
#include "tools/boardctl/host.h"

namespace {

namespace fs = std::filesystem;
namespace fw = vboard::firmware;
using nlohmann::json;

// The flash's erase block.
constexpr uint32_t kBlock = 0x1000;

// ---- The faults ----

struct Fault {
    const char* name;
    const char* patch = "";             // description merge patch
    std::function<void()> inject = {};  // control calls (this process)
    bool afterAttach = false;           // inject once the plug-in has built its items
    // The firmware refuses a write to a variable it lacks without telling
    // the plug-in (the mailbox gives no completion indication), so a saved
    // set's success cannot promise the bytes on this board.
    bool silentRefusals = false;
    // Only the plug-in reaches what the fault breaks (its mailbox, the global
    // lock, the processor's and the monitor's devices): the flash operations
    // are not run in the row.
    bool itemsOnly = false;
    // A process killed inside a device's protocol before the row: every
    // operation after it must end as on the fault-free board.
    bool interruption = false;
};

Fault ItemsOnly(Fault fault)
{
    fault.itemsOnly = true;
    return fault;
}

// The faults of the board the rows inject, by name, noted as the rows are
// made: every fault of faults.def must have a row.
std::set<std::string>& Injected()
{
    static std::set<std::string> names;
    return names;
}

void MapFault(uint64_t base, uint64_t size) { vboard::AddMapFault(base, size); }
std::function<void()> Named(const char* name, const char* value)
{
    Injected().insert(name);
    return [=] { vboard::SetFault(name, value); };
}
// A fault of the board itself, set through its own control call.
std::function<void()> Core(const char* name, std::function<void()> inject)
{
    Injected().insert(name);
    return inject;
}

// ---- Interruptions: a process killed inside a device's protocol ----

// Set when an interruption did not go as planned; the row counts it.
bool g_interruptionFailed = false;

void InterruptionFailed(const std::string& what)
{
    g_interruptionFailed = true;
    ADD_FAILURE() << what;
}

// The killed process's part: it never returns.
[[noreturn]] void Die()
{
    ::raise(SIGKILL);
    ::_exit(99);
}

void StartSmbusTransfer()
{
    const uint16_t base = vboard::CurrentBoard()->Find<vboard::SmbusHost>()->IoBase();
    uint32_t status = 0;
    GetPortVal(base, &status, 1); // takes the in-use semaphore
    SetPortVal(base + 3, 0x00, 1); // command
    SetPortVal(base + 4, 0x10 << 1 | 1, 1); // the rail controller, read
    SetPortVal(base + 2, 0x08 | 0x40, 1); // byte data, start
    Die();
}

void StartMailboxRequest()
{
    // An AVX offset read with the run bit: the command is still running.
    uint32_t request[2] = { 0, uint32_t(vboard::OcCommand::AvxRatioOffset) | 0x80000000u };
    NEXD_WriteMSR(vboard::OcMailbox::kMsr, request);
    Die();
}

// Saves a setup variable's item back and forth until the process is killed.
void SaveForever(const char* name)
{
    std::string error;
    auto session = boardctl::Session::Open({ vboard::CurrentBoard()->Path().string(), VB_SETUPBRIDGE32_PATH, false }, &error);
    const boardctl::Item* item = session ? session->catalogue().Find(name, boardctl::Purpose::Write, &error) : nullptr;
    if (!item)
        ::_exit(2);
    const int32_t first = boardctl::Get(*item).value;
    const int32_t other = first > 0 ? first - 1 : first + 1;
    for (int n = 0;; ++n)
        (void)boardctl::Set(*item, n % 2 ? other : first, SET_SAVE);
}

// Programs the first 1 MiB of the main firmware volume, block by block, until
// the process is killed: every block's new content is its old content
// inverted. The row's update writes the whole volume again.
void ProgramFlashForever()
{
    constexpr uint32_t kMainVolume = 0x6D0000, kSpan = 1u << 20;
    auto* flash = vboard::CurrentBoard()->Find<vboard::SpiFlash>();
    for (uint32_t offset = kMainVolume;; offset = kMainVolume + (offset - kMainVolume + kBlock) % kSpan) {
        std::vector<uint8_t> block(flash->Content().begin() + offset, flash->Content().begin() + offset + kBlock);
        for (auto& b : block)
            b = uint8_t(~b);
        (void)flash->Erase(offset, kBlock);
        (void)flash->Program(offset, block);
    }
}

// Opening the board replays the flash journal: every block the killed
// process programmed holds its old content, the erased state between its
// erase and its program, or its new (inverted) content.
void ExpectNoMixedBlock(const std::vector<uint8_t>& before)
{
    auto after = vboard::CurrentBoard()->Find<vboard::SpiFlash>()->Content();
    for (size_t at = 0; at < before.size(); at += kBlock) {
        bool old = true, erased = true, inverted = true;
        for (size_t i = at; i < at + kBlock && (old || erased || inverted); ++i) {
            old = old && after[i] == before[i];
            erased = erased && after[i] == 0xFF;
            inverted = inverted && after[i] == uint8_t(~before[i]);
        }
        if (!(old || erased || inverted)) {
            InterruptionFailed("flash block at " + std::to_string(at) + " holds a mix of contents");
            return;
        }
    }
}

// A process on the row's board runs inside until it is killed (by itself,
// or after killAfterMs); the row then opens the board again, as the next
// process on it would.
std::function<void()> Interrupt(std::function<void()> inside, int killAfterMs = 0)
{
    return [=] {
        const std::string board = vboard::CurrentBoard()->Path().string();
        auto content = vboard::CurrentBoard()->Find<vboard::SpiFlash>()->Content();
        const std::vector<uint8_t> flashBefore(content.begin(), content.end());
        vboard::CloseBoard();
        std::fflush(nullptr);
        const pid_t child = ::fork();
        if (child == 0) {
            std::string error;
            if (!vboard::UseBoard(board, &error))
                ::_exit(100);
            inside();
            ::_exit(0);
        }
        if (killAfterMs) {
            std::this_thread::sleep_for(std::chrono::milliseconds(killAfterMs));
            ::kill(child, SIGKILL);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL)
            InterruptionFailed("the interrupted process ended before it was killed");
        std::string error;
        if (!vboard::UseBoard(board, &error))
            InterruptionFailed("the board does not open after the kill: " + error);
        else
            ExpectNoMixedBlock(flashBefore);
    };
}

Fault Interruption(const char* name, std::function<void()> inject, bool itemsOnly)
{
    Fault fault { name, "", std::move(inject) };
    fault.itemsOnly = itemsOnly;
    fault.interruption = true;
    return fault;
}

// Addresses of the default board (boards/default.json and the devices).
constexpr uint64_t kRsdpArea = 0xE0000, kRsdt = 0x7FEF0000, kFadt = 0x7FEF0100, kFacs = 0x7FEF0400,
                   kDsdt = 0x7FEF1000, kRamb = 0x7FE00000, kKvbr = 0x7FE10000, kKtsb = 0x7FE10100,
                   kDmaPool = 0x10000000, kPciConfig = 0xC0000000, kPchGpio = 0xE0690000, kGtRatio = 0xFEDC5000,
                   kFlashWindow = 0xFF000000, kFirmwareReserved = 0x7FE20000;

const Fault kFaults[] = {
    { "none" },
    // Mappings that fail, one range at a time.
    { "map RSDP area", "", Core("map_fail", [] { MapFault(kRsdpArea, 0x20000); }) },
    { "map RSDT", "", [] { MapFault(kRsdt, 0x100); } },
    { "map FADT", "", [] { MapFault(kFadt, 0x100); } },
    ItemsOnly({ "map FACS", "", [] { MapFault(kFacs, 0x40); } }),
    { "map DSDT", "", [] { MapFault(kDsdt, 0x1000); } },
    ItemsOnly({ "map RAMB", "", [] { MapFault(kRamb, 0x10000); } }),
    { "map KVBR", "", [] { MapFault(kKvbr, 0x20); } },
    { "map KTSB", "", [] { MapFault(kKtsb, 0x18); } },
    { "map firmware buffers", "", [] { MapFault(kFirmwareReserved, 0xC0000); } },
    { "map DMA pool", "", [] { MapFault(kDmaPool, 0x1000000); } },
    ItemsOnly({ "map PCI config", "", [] { MapFault(kPciConfig, 0x100000); } }),
    ItemsOnly({ "map PCH GPIO", "", [] { MapFault(kPchGpio, 0x10000); } }),
    ItemsOnly({ "map GT ratio", "", [] { MapFault(kGtRatio, 0x1000); } }),
    { "map flash window", "", [] { MapFault(kFlashWindow, 0x1000000); } },
    ItemsOnly({ "map RAMB after attach", "", [] { MapFault(kRamb, 0x10000); }, true }),
    ItemsOnly({ "map FACS after attach", "", [] { MapFault(kFacs, 0x40); }, true }),
    ItemsOnly({ "map PCI config after attach", "", [] { MapFault(kPciConfig, 0x100000); }, true }),
    // Missing tables and Name objects, and a firmware-table service that is not there.
    { "no RSDP", "", Core("rsdp", [] { vboard::SetRsdpPresent(false); }) },
    { "firmware table absent", "", Core("firmware_table", [] { vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::Absent); }) },
    { "firmware table answers 0", "", [] { vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::AnswersZero); } },
    { "no tables at all", "", [] {
          vboard::SetFirmwareTableMode(vboard::FirmwareTableMode::Absent);
          vboard::SetRsdpPresent(false);
      } },
    { "FADT under another signature", R"({"acpi": {"fadt_signature": "XFAC"}})" },
    ItemsOnly({ "no RAMB", R"({"acpi": {"names": {"RAMB": null}}})" }),
    { "no KVBR", R"({"acpi": {"names": {"KVBR": null}}})" },
    { "no KTSB", R"({"acpi": {"names": {"KTSB": null}}})" },
    ItemsOnly({ "RAMB cut at DSDT end", R"({"acpi": {"dsdt_cut_name": "RAMB"}})" }),
    { "KVBR cut at DSDT end", R"({"acpi": {"dsdt_cut_name": "KVBR"}})" },
    { "KTSB cut at DSDT end", R"({"acpi": {"dsdt_cut_name": "KTSB"}})" },
    ItemsOnly({ "no setup variables", R"({"nvram": {"variables": {"Setup": {"present": false}, "CpuSetup": {"present": false}}}})",
      {}, false, true }),
    // The ACPI global lock and its enable.
    ItemsOnly({ "global lock held", R"({"global_lock": {"firmware_hold_ms": "forever"}})" }),
    ItemsOnly({ "GBL_EN clear", R"({"chipset": {"pm1_enable": "0x0000"}})" }),
    // SMBus: devices that do not answer, and a controller that fails.
    ItemsOnly({ "SMBus VRM missing", "", Named("smbus.fail_address", "32") }),
    ItemsOnly({ "SMBus rails missing", "", Named("smbus.fail_address", "16") }),
    ItemsOnly({ "SMBus bus error", "", Named("smbus.bus_error", "true") }),
    ItemsOnly({ "SMBus stuck busy", "", Named("smbus.stuck_busy", "true") }),
    ItemsOnly({ "SMBus in use", "", Named("smbus.in_use_held", "true") }),
    ItemsOnly({ "SMBus bus error after attach", "", Named("smbus.bus_error", "true"), true }),
    // Super I/O, monitor and fan circuits.
    ItemsOnly({ "Super I/O absent", "", Named("super_io.absent", "true") }),
    ItemsOnly({ "monitor absent", "", Named("hw_monitor.absent", "true") }),
    ItemsOnly({ "monitor sensors at their limits", "",
      Named("hw_monitor.registers", R"({"0x71": "0x80", "0x3C": "0x00", "0x3D": "0x00"})") }),
    ItemsOnly({ "fan headers stuck", "", Named("fan_headers.stuck", "true") }),
    // The overclocking mailbox.
    ItemsOnly({ "OC mailbox busy", "", Named("oc_mailbox.busy", "true") }),
    ItemsOnly({ "OC mailbox other agent", "", Named("oc_mailbox.other_agent", "true") }),
    ItemsOnly({ "OC mailbox busy after attach", "", Named("oc_mailbox.busy", "true"), true }),
    ItemsOnly({ "OC mailbox locked", R"({"cpu": {"overclocking": {"lock": true}}})" }),
    // Secure flash and the variable service.
    { "secure flash absent", R"({"secure_flash": {"enabled": false}})" },
    { "variable service absent", R"({"variable_service": {"enabled": false}})" },
    { "secure load refuses chunk 0", "", Named("secure_flash.refuse_chunk", "0") },
    { "secure load refuses last chunk", "", Named("secure_flash.refuse_chunk", "256") },
    { "secure verify refused", "", Named("secure_flash.refuse_verify", "true") },
    ItemsOnly({ "variable store refuses writes", "", Named("nvram.write_fails", "true"), false, true }),
    // Flash blocks that refuse erases or programs.
    { "flash erase fails", "", Named("flash.erase_fails", "true") },
    { "flash program fails", "", Named("flash.program_fails", "true") },
    { "flash blocks refused", "", [] {
          vboard::SetFault("flash.erase_fails", R"(["0x531000", "0x6D0000"])");
          vboard::SetFault("flash.program_fails", R"(["0xF01000", "0x564000"])");
      } },
    // Physical allocations that fail.
    { "allocation fails", "", Core("alloc_fail_after", [] { vboard::SetAllocationFailAfter(0); }) },
    { "allocation fails after 1", "", [] { vboard::SetAllocationFailAfter(1); } },
    { "allocation fails after 3", "", [] { vboard::SetAllocationFailAfter(3); } },
    { "allocation fails, no KVBR", R"({"acpi": {"names": {"KVBR": null}}})", [] { vboard::SetAllocationFailAfter(2); } },
    // A process killed inside a device's protocol, then the next operations on the same board.
    Interruption("killed in an SMBus transfer", Interrupt(StartSmbusTransfer), true),
    Interruption("killed in a mailbox request", Interrupt(StartMailboxRequest), true),
    Interruption("killed in a variable write", Interrupt([] { SaveForever("Fast Boot"); }, 150), true),
    Interruption("killed in a flash block write", Interrupt(ProgramFlashForever, 150), false),
};

// ---- The operations ----

enum Column { kGet, kSave, kApply, kValidate, kUpdate, kBackup, kColumns };
constexpr const char* kColumnNames[kColumns] = { "get", "set save", "set apply", "validate", "update", "backup" };

// What one row saw, sent from the child to the parent through a pipe.
struct RowResult {
    uint32_t ok[kColumns] = {};
    uint32_t failed[kColumns] = {};
    uint32_t notReached[kColumns] = {};
    uint32_t violations = 0;
    double seconds = 0;
};

// What a set of an item sends: a plain index, a turbo ratio entry through its
// select item, a sub-item list, or a fan request.
struct Request {
    enum Kind { Plain, RatioEntry, List, Bytes, Words } kind = Plain;
    int32_t value = 0;
    std::vector<boardctl::SubItemValue> pairs;
    std::vector<uint8_t> bytes;
    std::vector<int32_t> words;
};

void to_json(json& j, const Request& r)
{
    json pairs = json::array();
    for (const auto& p : r.pairs)
        pairs.push_back({ p.key, p.index });
    j = { { "kind", int(r.kind) }, { "value", r.value }, { "pairs", pairs }, { "bytes", r.bytes }, { "words", r.words } };
}
void from_json(const json& j, Request& r)
{
    r.kind = Request::Kind(j.at("kind").get<int>());
    r.value = j.at("value").get<int32_t>();
    for (const auto& p : j.at("pairs"))
        r.pairs.push_back({ p.at(0).get<int32_t>(), p.at(1).get<int32_t>() });
    r.bytes = j.at("bytes").get<std::vector<uint8_t>>();
    r.words = j.at("words").get<std::vector<int32_t>>();
}

// A byte of a variable file a set wrote.
struct ByteWrite {
    std::string file;
    size_t offset;
    uint8_t value;
};

// What the fault-free row recorded.
struct Baseline {
    std::map<uint32_t, Request> requests;
    std::map<uint32_t, std::vector<ByteWrite>> writes[kColumns];
    std::vector<uint8_t> updatedFlash;
};
Baseline g_baseline;

using Files = std::map<std::string, std::vector<uint8_t>>;

Files NvramFiles(const fs::path& board)
{
    Files files;
    std::error_code ec;
    for (const auto& entry : fs::recursive_directory_iterator(board / "nvram", ec)) {
        if (!entry.is_regular_file())
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        files[fs::relative(entry.path(), board).string()] = { std::istreambuf_iterator<char>(in), {} };
    }
    return files;
}

std::vector<ByteWrite> Written(const Files& before, const Files& after)
{
    std::vector<ByteWrite> writes;
    for (const auto& [name, bytes] : after) {
        auto old = before.find(name);
        for (size_t i = 0; i < bytes.size(); ++i)
            if (old == before.end() || i >= old->second.size() || old->second[i] != bytes[i])
                writes.push_back({ name, i, bytes[i] });
    }
    return writes;
}

std::string Hex(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof text, "%08X", value);
    return text;
}

// The request a fault-free board's item gets: one step from what it holds.
Request MakeRequest(const boardctl::Catalogue& catalogue, const boardctl::Item& item, const boardctl::Answer& got)
{
    Request request;
    const uint32_t count = item.rangeCount;
    auto next = [&](int32_t value) { return count >= 2 ? int32_t((uint32_t(value) + 1) % count) : value; };
    if (boardctl::EntrySelectOf(item.id)) {
        request.kind = Request::RatioEntry;
        request.value = next(got.Ok() ? got.value : item.defaultValue);
    } else if (boardctl::IsLowSpeedSwitch(item.id)) {
        request.kind = Request::Bytes;
        request.bytes = *boardctl::ParseLowSpeedRequest("on", nullptr);
    } else if (boardctl::IsMultiSourceSwitch(item.id)) {
        request.kind = Request::Words;
        if (auto words = boardctl::ParseSourceRequest(catalogue, "SYS: CPU Package", nullptr))
            request.words = *words;
    } else if (item.IsList()) {
        request.kind = Request::List;
        auto subs = got.Ok() ? boardctl::DecodeSubItems(item.id, got.data) : std::nullopt;
        for (size_t i = 0; subs && i < subs->size(); ++i) {
            const auto& sub = (*subs)[i];
            int32_t index = sub.value;
            if (i == 0 && sub.range.count >= 2)
                index = int32_t((uint32_t(index) + 1) % sub.range.count);
            request.pairs.push_back({ sub.key, index });
        }
    } else {
        request.value = got.Ok() && !item.IsReading() ? next(got.value) : got.value;
        if (!got.Ok())
            request.value = next(item.defaultValue);
    }
    return request;
}

boardctl::Answer Send(const boardctl::Catalogue& catalogue, const boardctl::Item& item, const Request& request,
    uint32_t setFlags)
{
    switch (request.kind) {
    case Request::RatioEntry: {
        // Select entry 0, write its ratio, then commit, as a host edits one entry.
        std::string error;
        const boardctl::Item* select = catalogue.Find("0x" + Hex(*boardctl::EntrySelectOf(item.id)),
            boardctl::Purpose::Write, &error);
        if (!select)
            return boardctl::Set(item, request.value, setFlags);
        for (auto [target, value] : { std::pair { select, 0 }, { &item, request.value },
                 { select, boardctl::kCommitEntry }, { &item, 0 } }) {
            boardctl::Answer answer = boardctl::Set(*target, value, setFlags);
            if (!answer.Ok())
                return answer;
        }
        boardctl::Answer done;
        done.status = STS_SUCCESS;
        return done;
    }
    case Request::List:
        return boardctl::SetList(item, request.pairs, setFlags);
    case Request::Bytes:
        return boardctl::SetRequest(item, request.bytes.data(), uint32_t(request.bytes.size()));
    case Request::Words:
        return boardctl::SetRequest(item, request.words.data(), uint32_t(request.words.size() * 4));
    case Request::Plain:
        break;
    }
    return boardctl::Set(item, request.value, setFlags);
}

// A capsule whose image differs from the installed one in every region an
// update writes; built once, before the rows fork.
const std::vector<uint8_t>& Capsule()
{
    static const std::vector<uint8_t> capsule = [] {
        auto image = fw::BuildDefaultImage();
        for (const fw::Region& region : fw::kRegions)
            if (region.offset >= 0x500000 && std::string_view(region.name) != "gap")
                fw::ChangeRegion(image, region, 1);
        return fw::BuildCapsule(image);
    }();
    return capsule;
}

// ---- One row, in its own process ----

struct Veld {
    void* handle = nullptr;
    uint32_t (*check)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*update)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*backup)(uint8_t*, uint32_t*) = nullptr;
    int32_t* callerId = nullptr;
    char* message = nullptr;
};

constexpr int32_t kDirectCaller = 0x0102;
constexpr uint32_t kLibrarySentinel = 0xFFFFFFFFu;

class RowRunner {
public:
    RowRunner(const Fault& fault, fs::path board, bool recordBaseline)
        : fault_(fault)
        , board_(std::move(board))
        , recording_(recordBaseline)
    {
    }

    RowResult Run()
    {
        auto start = std::chrono::steady_clock::now();
        std::string error;
        EXPECT_TRUE(vboard::CreateBoard(board_.string(), fault_.patch, &error, true)) << error;
        EXPECT_TRUE(vboard::UseBoard(board_.string(), &error)) << error;
        if (fault_.inject && !fault_.afterAttach)
            fault_.inject();
        if (g_interruptionFailed)
            Violation("the interruption did not go as planned");
        RunItems();
        if (!fault_.itemsOnly)
            RunFlash();
        result_.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        return result_;
    }

private:
    void Violation(const std::string& what)
    {
        ++result_.violations;
        ADD_FAILURE() << fault_.name << ": " << what;
    }

    void Count(Column column, bool ok) { ++(ok ? result_.ok : result_.failed)[column]; }

    void RunItems()
    {
        std::string error;
        auto session = boardctl::Session::Open({ board_.string(), VB_SETUPBRIDGE32_PATH, false }, &error);
        if (!session) {
            Violation("the plug-in did not attach: " + error);
            return;
        }
        if (fault_.inject && fault_.afterAttach)
            fault_.inject();
        const auto& catalogue = session->catalogue();
        for (const auto& item : catalogue.Items()) {
            const std::string label = Hex(item.id) + " " + item.Label();
            boardctl::Answer got = boardctl::Get(item);
            if (got.status == STS_UNSET)
                Violation("get " + label + " answered STS_UNSET");
            Count(kGet, got.Ok());

            if (recording_)
                g_baseline.requests[item.id] = MakeRequest(catalogue, item, got);
            // The fault-free board's request, so that a success can be held to its bytes.
            auto known = g_baseline.requests.find(item.id);
            const bool fromBaseline = known != g_baseline.requests.end();
            const Request request = fromBaseline ? known->second : MakeRequest(catalogue, item, got);
            for (auto [column, flags] : { std::pair { kSave, SET_SAVE }, { kApply, SET_APPLY } })
                RunSet(catalogue, item, label, request, column, flags, fromBaseline);
        }
    }

    void RunSet(const boardctl::Catalogue& catalogue, const boardctl::Item& item, const std::string& label,
        const Request& request, Column column, uint32_t flags, bool fromBaseline)
    {
        const Files before = NvramFiles(board_);
        const boardctl::Answer answer = Send(catalogue, item, request, flags);
        const Files after = NvramFiles(board_);
        const std::string what = std::string(kColumnNames[column]) + " " + label;
        if (answer.status == STS_UNSET)
            Violation(what + " answered STS_UNSET");
        Count(column, answer.Ok());
        if (recording_) {
            g_baseline.writes[column][item.id] = Written(before, after);
            return;
        }
        if (!answer.Ok()) {
            if (before != after)
                Violation(what + " failed (" + boardctl::StatusName(answer.status) + ") but changed variable files");
            return;
        }
        // A success must have written what the same set writes without the fault.
        auto expected = g_baseline.writes[column].find(item.id);
        if (!fromBaseline || fault_.silentRefusals || expected == g_baseline.writes[column].end())
            return;
        for (const ByteWrite& write : expected->second) {
            auto file = after.find(write.file);
            if (file == after.end() || write.offset >= file->second.size() || file->second[write.offset] != write.value) {
                Violation(what + " answered success but " + write.file + " does not hold what it writes");
                return;
            }
        }
    }

    std::vector<uint8_t> Flash()
    {
        auto content = vboard::CurrentBoard()->Find<vboard::SpiFlash>()->Content();
        return { content.begin(), content.end() };
    }

    bool LoadLibrary(Veld& lib)
    {
        lib.handle = dlopen(FWFLASH64_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!lib.handle) {
            Violation(std::string("cannot load the update library: ") + dlerror());
            return false;
        }
        lib.check = reinterpret_cast<decltype(lib.check)>(dlsym(lib.handle, "VELD_check_bios_image"));
        lib.update = reinterpret_cast<decltype(lib.update)>(dlsym(lib.handle, "VELD_update_bios_firmware"));
        lib.backup = reinterpret_cast<decltype(lib.backup)>(dlsym(lib.handle, "VELD_get_bios_image"));
        lib.callerId = static_cast<int32_t*>(dlsym(lib.handle, "VELD_caller_id"));
        lib.message = static_cast<char*>(dlsym(lib.handle, "VELD_message"));
        if (!lib.check || !lib.update || !lib.backup || !lib.callerId || !lib.message) {
            Violation("the update library lacks an entry point");
            return false;
        }
        *lib.callerId = kDirectCaller;
        return true;
    }

    // A library answer: never the sentinel, always a message.
    void CheckAnswer(const char* operation, uint32_t status, const Veld& lib)
    {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", status);
        if (status == kLibrarySentinel)
            Violation(std::string(operation) + " answered the sentinel");
        if (lib.message[0] == '\0')
            Violation(std::string(operation) + " answered " + hex + " without a message");
    }

    void ExpectFlashUnchanged(const char* operation, const std::vector<uint8_t>& before)
    {
        if (Flash() != before)
            Violation(std::string(operation) + " changed the flash");
    }

    void RunFlash()
    {
        Veld lib;
        if (!LoadLibrary(lib))
            return;
        std::vector<uint8_t> capsule = Capsule();
        const std::vector<uint8_t> old = Flash();

        // Validation: never touches the flash.
        uint32_t status = lib.check(capsule.data(), 0, 0);
        CheckAnswer("validation", status, lib);
        Count(kValidate, status == 0);
        ExpectFlashUnchanged("validation", old);

        // Update as a host runs it, after a validation. A fault set by control
        // calls meets the update itself: it is lifted for the validation and
        // set again between the two runs. An interruption has happened already.
        if (fault_.inject && !fault_.interruption) {
            vboard::ClearFaults();
            status = lib.check(capsule.data(), 0, 0);
            fault_.inject();
        }
        if (status != 0) {
            ++result_.notReached[kUpdate];
        } else {
            std::memset(lib.message, 0, 4);
            status = lib.update(capsule.data(), 0, 0);
            CheckAnswer("update", status, lib);
            Count(kUpdate, status == 0);
            CheckUpdatedFlash(status, old);
        }

        // Backup into a buffer of the flash's size.
        const std::vector<uint8_t> current = Flash();
        std::vector<uint8_t> buffer(fw::kFlashSize, 0xAA);
        uint32_t length = fw::kFlashSize;
        std::memset(lib.message, 0, 4);
        status = lib.backup(buffer.data(), &length);
        CheckAnswer("backup", status, lib);
        Count(kBackup, status == 0);
        if (status == 0 && (length != fw::kFlashSize || buffer != current))
            Violation("backup answered success without the flash's image");
        ExpectFlashUnchanged("backup", current);
        dlclose(lib.handle);
    }

    // Whether the board refuses programs in the block at offset (the flash's
    // own rule: true, an offset, or a list of offsets, per 4 KiB sector).
    static bool ProgramRefused(uint32_t offset)
    {
        const json* fault = vboard::CurrentBoard()->Faults().Named(vboard::Fault::FlashProgramFails);
        auto at = [&](const json& value) {
            const uint64_t refused = value.is_string() ? std::stoull(value.get<std::string>(), nullptr, 0) : value.get<uint64_t>();
            return refused / kBlock == offset / kBlock;
        };
        if (!fault)
            return false;
        if (fault->is_boolean())
            return fault->get<bool>();
        if (fault->is_array())
            return std::any_of(fault->begin(), fault->end(), at);
        return at(*fault);
    }

    // Each block old or new; a success has every block new. A block whose
    // program the firmware refused after its erase went through can only be
    // erased: the old bytes are gone and the new ones were never taken, and
    // the update reports it among its failed blocks.
    void CheckUpdatedFlash(uint32_t status, const std::vector<uint8_t>& old)
    {
        const std::vector<uint8_t> flash = Flash();
        if (recording_) {
            EXPECT_EQ(status, 0u) << "the fault-free update failed: " << fault_.name;
            g_baseline.updatedFlash = flash;
            return;
        }
        const std::vector<uint8_t>& updated = g_baseline.updatedFlash;
        if (updated.size() != flash.size())
            return;
        uint32_t mixed = 0, stale = 0, firstStale = 0;
        for (uint32_t at = 0; at < flash.size(); at += kBlock) {
            const bool isOld = std::memcmp(&flash[at], &old[at], kBlock) == 0;
            const bool isNew = std::memcmp(&flash[at], &updated[at], kBlock) == 0;
            const bool erasedAndRefused = status != 0 && ProgramRefused(at)
                && std::all_of(&flash[at], &flash[at] + kBlock, [](uint8_t b) { return b == 0xFF; });
            if (!isOld && !isNew && !erasedAndRefused && mixed++ == 0)
                Violation("update left block 0x" + Hex(at) + " neither old nor new (status 0x" + Hex(status) + ")");
            if (!isNew && stale++ == 0)
                firstStale = at;
        }
        if (status == 0 && stale != 0)
            Violation("update answered success with " + std::to_string(stale) + " blocks not written, the first at 0x"
                + Hex(firstStale));
    }

    const Fault& fault_;
    fs::path board_;
    bool recording_;
    RowResult result_;
};

// ---- Passing the baseline from its child to the parent ----

void SaveBaseline(const fs::path& dir)
{
    json j = { { "requests", json::object() }, { "writes", json::array() } };
    for (const auto& [id, request] : g_baseline.requests)
        j["requests"][std::to_string(id)] = request;
    for (const auto& column : g_baseline.writes) {
        json byItem = json::object();
        for (const auto& [id, writes] : column) {
            json list = json::array();
            for (const auto& w : writes)
                list.push_back({ w.file, w.offset, w.value });
            byItem[std::to_string(id)] = list;
        }
        j["writes"].push_back(byItem);
    }
    std::ofstream(dir / "baseline.json") << j.dump();
    std::ofstream(dir / "updated_flash.bin", std::ios::binary)
        .write(reinterpret_cast<const char*>(g_baseline.updatedFlash.data()), std::streamsize(g_baseline.updatedFlash.size()));
}

bool LoadBaseline(const fs::path& dir)
{
    std::ifstream in(dir / "baseline.json");
    if (!in)
        return false;
    json j = json::parse(in);
    for (const auto& [id, request] : j.at("requests").items())
        g_baseline.requests[uint32_t(std::stoul(id))] = request.get<Request>();
    for (size_t column = 0; column < kColumns && column < j.at("writes").size(); ++column)
        for (const auto& [id, list] : j["writes"][column].items())
            for (const auto& w : list)
                g_baseline.writes[column][uint32_t(std::stoul(id))].push_back(
                    { w.at(0).get<std::string>(), w.at(1).get<size_t>(), w.at(2).get<uint8_t>() });
    std::ifstream image(dir / "updated_flash.bin", std::ios::binary);
    g_baseline.updatedFlash.assign(std::istreambuf_iterator<char>(image), {});
    return g_baseline.updatedFlash.size() == fw::kFlashSize;
}

// ---- The table ----

void PrintCoverage(const std::vector<std::pair<const Fault*, RowResult>>& rows)
{
    std::printf("\nFault matrix: %zu faults x %d operations (items: ok/failed of every registered item; "
                "flash: ok/failed, '-' not reached because the validation refused, 'n/a' a fault only the "
                "plug-in meets)\n",
        rows.size(), int(kColumns));
    std::printf("%-32s", "fault");
    for (const char* column : kColumnNames)
        std::printf(" %10s", column);
    std::printf(" %6s %6s\n", "viol.", "s");
    uint32_t cells = 0, ok = 0, failed = 0;
    for (const auto& [fault, r] : rows) {
        std::printf("%-32s", fault->name);
        for (int c = 0; c < kColumns; ++c) {
            char cell[32];
            if (c >= kValidate && fault->itemsOnly)
                std::snprintf(cell, sizeof cell, "n/a");
            else if (r.ok[c] + r.failed[c] == 0 && r.notReached[c])
                std::snprintf(cell, sizeof cell, "-");
            else
                std::snprintf(cell, sizeof cell, "%u/%u", r.ok[c], r.failed[c]);
            std::printf(" %10s", cell);
            cells += r.ok[c] + r.failed[c];
            ok += r.ok[c];
            failed += r.failed[c];
        }
        std::printf(" %6u %6.2f\n", r.violations, r.seconds);
    }
    std::printf("%u operations tried: %u succeeded, %u failed with a status code\n", cells, ok, failed);
    size_t writing[2] = {};
    for (int c : { kSave, kApply })
        for (const auto& [id, writes] : g_baseline.writes[c])
            writing[c == kApply] += !writes.empty();
    std::printf("successes held to the fault-free board's variable bytes: %zu saving and %zu applying sets\n\n",
        writing[0], writing[1]);
    std::fflush(stdout);
}

// The rows are spread over shards that run as tests of their own, side by
// side; every shard starts with the fault-free row for its baseline.
constexpr size_t kShards = 4;

class FaultMatrix : public ::testing::TestWithParam<size_t> {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/fault-matrix-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    // Runs one row in a child; its result comes back through a pipe.
    RowResult RunRow(const Fault& fault, bool recordBaseline)
    {
        int fds[2];
        EXPECT_EQ(pipe(fds), 0);
        const fs::path board = root_ / "board";
        InFreshProcess([&] {
            close(fds[0]);
            RowRunner runner(fault, board, recordBaseline);
            RowResult result = runner.Run();
            if (recordBaseline)
                SaveBaseline(root_);
            EXPECT_EQ(write(fds[1], &result, sizeof result), ssize_t(sizeof result));
            close(fds[1]);
        });
        close(fds[1]);
        RowResult result;
        if (read(fds[0], &result, sizeof result) != ssize_t(sizeof result)) {
            result = {};
            result.violations = 1; // the child died before it reported
        }
        close(fds[0]);
        std::error_code ignored;
        fs::remove_all(board, ignored);
        return result;
    }

    fs::path root_;
};

TEST(FaultMatrixRows, InjectEveryFaultOfTheBoard)
{
    for (const vboard::FaultInfo& fault : vboard::kFaultList)
        EXPECT_TRUE(Injected().contains(fault.name)) << "no row injects " << fault.name << " (" << fault.meaning << ")";
    for (const std::string& name : Injected())
        EXPECT_TRUE(vboard::FaultByName(name)) << "a row injects " << name << ", which the board does not know";
}

TEST_P(FaultMatrix, EveryOperationMeetingAFaultEndsWithAStatusAndLosesNoData)
{
    ASSERT_EQ(Capsule().size(), fw::kCapsuleSize);
    std::vector<std::pair<const Fault*, RowResult>> rows;
    const size_t shard = GetParam();
    for (const Fault& fault : kFaults) {
        const size_t index = size_t(&fault - &kFaults[0]);
        const bool baseline = index == 0;
        if (!baseline && index % kShards != shard)
            continue;
        SCOPED_TRACE(fault.name);
        rows.emplace_back(&fault, RunRow(fault, baseline));
        if (baseline) {
            ASSERT_TRUE(LoadBaseline(root_)) << "the fault-free row recorded no baseline";
            EXPECT_EQ(rows.back().second.violations, 0u);
        }
    }
    PrintCoverage(rows);
    const RowResult& faultFree = rows.front().second;
    for (const auto& [fault, result] : rows) {
        EXPECT_EQ(result.violations, 0u) << fault->name;
        // After an interruption every operation ends as on a board without one.
        for (int c = 0; fault->interruption && c < (fault->itemsOnly ? int(kValidate) : int(kColumns)); ++c)
            EXPECT_TRUE(result.ok[c] == faultFree.ok[c] && result.failed[c] == faultFree.failed[c])
                << fault->name << ", " << kColumnNames[c] << ": " << result.ok[c] << "/" << result.failed[c]
                << " ok/failed, the fault-free board " << faultFree.ok[c] << "/" << faultFree.failed[c];
    }
}

INSTANTIATE_TEST_SUITE_P(Shards, FaultMatrix, ::testing::Range<size_t>(0, kShards));

} // namespace
