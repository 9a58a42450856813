#include "platform/nexd/control.h"

#include <cstdlib>
#if !defined(_WIN32)
#    include <pwd.h>
#    include <unistd.h>
#endif

#include "platform/nexd/description.h"
#include "platform/nexd/devices/post_code.h"
#include "platform/nexd/firmware/acpi_tables.h"
#include "platform/nexd/firmware/secure_flash.h"
#include "platform/nexd/session.h"

namespace vboard {
namespace {

struct Session {
    // Recursive because the functions nest on one thread: ResetBoard holds it while CurrentBoard
    // takes it again, and OpenSelected reaches CreateBoard through EnsureBoard.
    std::recursive_mutex mutex;
    std::unique_ptr<Board> board;
    // Boards closed while mappings into them were open.
    std::vector<std::unique_ptr<Board>> retired;
    std::string selected; // set by UseBoard
    std::string failedDir; // a directory that failed to open, reported once
};

// Removes a file or a directory tree, each entry once, deepest first; false
// when something is left. NOTE: on Windows a file that is open or mapped (by
// a board still in use) cannot be deleted, and remove_all keeps retrying it.
bool RemoveTree(const std::filesystem::path& root)
{
    std::error_code ec;
    std::vector<std::filesystem::path> paths;
    // symlink_status does not follow links, so a link to a directory is removed as a link and its
    // target's contents stay.
    if (std::filesystem::is_directory(std::filesystem::symlink_status(root, ec))) {
        for (auto it = std::filesystem::recursive_directory_iterator(root, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            paths.push_back(it->path());
    }
    bool removed = true;
    // The iterator lists a directory before its contents, so walking backwards empties it first:
    // a, a/b is removed as a/b, then a, then the root. remove stands left of && so that it still
    // runs for the remaining entries after one has failed.
    for (auto at = paths.rbegin(); at != paths.rend(); ++at)
        removed = std::filesystem::remove(*at, ec) && removed;
    removed = std::filesystem::remove(root, ec) && removed;
    return removed && !std::filesystem::exists(std::filesystem::symlink_status(root, ec));
}

// Never destroyed: a host may still call in from its exit handlers.
Session& TheSession()
{
    static Session* session = new Session;
    return *session;
}

std::string SelectedDir(Session& s)
{
    // The order is UseBoard's choice, then the environment, then the default; a variable set to an
    // empty string counts as unset.
    if (!s.selected.empty())
        return s.selected;
    if (const char* env = std::getenv("VBOARD_DIR"); env && *env)
        return env;
    return DefaultBoardDir();
}

void Retire(Session& s)
{
    if (!s.board)
        return;
    // Mapped pointers lead into the board's memory, so such a board is moved to the retired list,
    // where it stays until the process ends. The move leaves s.board null, and the reset below
    // then has nothing to destroy.
    if (s.board->Memory().OpenMappings())
        s.retired.push_back(std::move(s.board));
    s.board.reset();
}

bool IsBoardDir(const std::filesystem::path& dir) { return std::filesystem::exists(dir / "board.json"); }

// Creates the board directory from the default description when it does not
// hold a board yet (two processes may race here: the lock decides).
bool EnsureBoard(const std::filesystem::path& dir, std::string* error)
{
    if (IsBoardDir(dir))
        return true;
    std::error_code ec;
    if (std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec)) {
        if (error)
            *error = dir.string() + " exists and is not a board directory";
        return false;
    }
    // CreateBoard also fails when another process has made the board since the check above; the
    // second look turns that case into success.
    return CreateBoard(dir.string(), "", error) || IsBoardDir(dir);
}

} // namespace

std::string DefaultBoardDir()
{
    std::filesystem::path base;
#if defined(_WIN32)
    // %LOCALAPPDATA%\vboard\default, where Windows keeps a user's program state.
    if (const char* local = std::getenv("LOCALAPPDATA"); local && *local)
        base = local;
    else
        base = std::filesystem::temp_directory_path();
#else
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg) {
        base = xdg;
    } else {
        const char* home = std::getenv("HOME");
        // Without a usable HOME the user database is asked, and /tmp is the last resort.
        // HOME=/home/u gives /home/u/.local/state/vboard/default.
        if (!home || !*home) {
            const passwd* pw = ::getpwuid(::getuid());
            home = pw ? pw->pw_dir : "/tmp";
        }
        base = std::filesystem::path(home) / ".local" / "state";
    }
#endif
    return (base / "vboard" / "default").string();
}

std::string DefaultDescriptionJson() { return DefaultBoardDescription().dump(2); }

// The lock lasts as long as the returned object, so the caller has to keep it. Its thread can go
// on calling the functions here meanwhile.
std::unique_lock<std::recursive_mutex> LockBoard() { return std::unique_lock(TheSession().mutex); }

namespace {

// Opens the selected board. A failure is printed once per directory when
// report is set (NEXD callers have no other way to learn it); a tool that
// selects a board itself prints its own message.
Board* OpenSelected(Session& s, std::string* error, bool report)
{
    if (s.board)
        return s.board.get();
    const std::string dir = SelectedDir(s);
    std::string why;
    if (EnsureBoard(dir, &why))
        s.board = Board::Open(dir, &why);
    if (!s.board) {
        // A failed open is tried again on every call that needs a board, so without this
        // comparison each of them would print the same message. The directory is recorded even
        // when report is false: after UseBoard has failed on a directory, later calls retry it
        // silently.
        if (report && s.failedDir != dir)
            std::fprintf(stderr, "vboard: %s\n", why.c_str());
        s.failedDir = dir;
        if (error)
            *error = why;
        return nullptr;
    }
    // A success forgets the failure, so if the same directory fails again later it is reported
    // again.
    s.failedDir.clear();
    return s.board.get();
}

} // namespace

Board* CurrentBoard(std::string* error)
{
    Session& s = TheSession();
    std::lock_guard lock(s.mutex);
    return OpenSelected(s, error, true);
}

bool UseBoard(const std::string& dir, std::string* error)
{
    Session& s = TheSession();
    std::lock_guard lock(s.mutex);
    if (dir.empty()) {
        Retire(s);
        s.selected.clear();
        s.failedDir.clear();
        return CurrentBoard(error) != nullptr;
    }
    // Made absolute so that a later change of the working directory does not alter the selection,
    // and normalised so that /b/x/../y and /b/y compare equal. This works on the text alone;
    // symbolic links are not resolved.
    const std::string absolute = std::filesystem::absolute(dir).lexically_normal().string();
    // The board that is already open is kept as it is, so pointers to it and its devices stay
    // valid.
    if (s.board && s.board->Path() == absolute) {
        s.selected = absolute;
        return true;
    }
    Retire(s);
    // Set before the open and left in place when that fails, so later calls retry this directory
    // instead of falling back to the default.
    s.selected = absolute;
    s.failedDir.clear();
    return OpenSelected(s, error, false) != nullptr;
}

std::string ToolBoardDir(const std::string& dir)
{
    std::string chosen = dir;
    if (chosen.empty())
        if (const char* env = std::getenv("VBOARD_DIR"); env && *env)
            chosen = env;
    if (chosen.empty())
        chosen = DefaultBoardDir();
    return std::filesystem::absolute(chosen).lexically_normal().string();
}

bool UseExistingBoard(const std::string& dir, std::string* error)
{
    const std::string chosen = ToolBoardDir(dir);
    // Both sides are normalised the same way, so the default directory is recognised even when it
    // was named by dir or by VBOARD_DIR.
    const bool isDefault = chosen == std::filesystem::absolute(DefaultBoardDir()).lexically_normal().string();
    if (!isDefault && !IsBoardDir(chosen)) {
        if (error)
            *error = "no board at " + chosen + " (make one with: vboard create --board " + chosen + ")";
        return false;
    }
    return UseBoard(chosen, error);
}

std::string CurrentBoardDir()
{
    Session& s = TheSession();
    std::lock_guard lock(s.mutex);
    return s.board ? s.board->Path().string() : std::string();
}

bool CreateBoard(const std::string& dirText, const std::string& descriptionJson, std::string* error, bool overwrite)
{
    Session& s = TheSession();
    std::lock_guard lock(s.mutex);
    auto fail = [&](const std::string& why) {
        if (error)
            *error = why;
        return false;
    };
    const std::filesystem::path dir = std::filesystem::absolute(dirText).lexically_normal();
    nlohmann::json patch = nlohmann::json::object();
    // The whole description is checked before the disk is touched, so a bad one leaves an existing
    // board intact even with overwrite. MergeDescription is called here only for the exceptions it
    // may throw; its result is dropped.
    try {
        if (!descriptionJson.empty())
            patch = nlohmann::json::parse(descriptionJson);
        if (!patch.is_object())
            throw std::runtime_error("a description is a JSON object");
        if (const auto problems = DescriptionProblems(patch); !problems.empty())
            throw std::runtime_error(problems);
        (void)MergeDescription(patch);
    } catch (const std::exception& e) {
        return fail(std::string("board description: ") + e.what());
    }
    std::error_code ec;
    const bool existed = IsBoardDir(dir);
    if (existed && !overwrite)
        return fail(dir.string() + " already holds a board");
    if (!existed && std::filesystem::exists(dir, ec) && !std::filesystem::is_empty(dir, ec))
        return fail(dir.string() + " exists and is not a board directory");
    // Lets go of this process's own board, so that the next call opens the new content and not the
    // replaced one.
    if (s.board && s.board->Path() == dir)
        Retire(s);
    std::filesystem::create_directories(dir, ec);
    if (ec)
        return fail("cannot create " + dir.string() + ": " + ec.message());
    {
        // This scope ends before the new board is opened below, which releases the directory lock
        // and then the BoardDir, in reverse order of declaration.
        std::string why;
        auto boardDir = BoardDir::Open(dir, &why);
        if (!boardDir)
            return fail(why);
        BoardDir::Lock dirLock(*boardDir);
        if (existed) {
            // Only a board directory (it has board.json) is emptied.
            for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
                // The lock file has to survive because this process holds its lock on it. If it
                // were deleted, another process could create a new file of that name and lock it
                // at the same time.
                const auto name = entry.path().filename();
                // The shared page goes too: the new board gets a fresh one
                // (every device from power-on values), while a process that
                // still has the old board open keeps its own.
                if (name != "lock" && !RemoveTree(entry.path()))
                    return fail("cannot remove " + entry.path().string() + " (still in use by an open board?)");
            }
        } else if (IsBoardDir(dir)) {
            return true; // another process created it meanwhile
        }
        // Only the patch is stored, not the merged description, so whatever it leaves out keeps
        // coming from the built-in default. An empty description is stored as {}.
        const std::string text = patch.dump(2) + "\n";
        if (!boardDir->WriteFile("board.json", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &why))
            return fail(why);
    }
    std::string why;
    // The opened board is a temporary: it writes the initial stores and is closed at once, without
    // becoming the session's board. On failure the directory is removed only if it held no board
    // before.
    if (!Board::Open(dir, &why, StoreMode::Create)) {
        if (!existed)
            (void)RemoveTree(dir);
        return fail(why);
    }
    return true;
}

bool RepairBoard(const std::string& dirText, std::vector<std::string>* repaired, std::string* error)
{
    Session& s = TheSession();
    std::lock_guard lock(s.mutex);
    const std::filesystem::path dir = std::filesystem::absolute(dirText).lexically_normal();
    if (!IsBoardDir(dir)) {
        if (error)
            *error = "no board at " + dir.string() + " (make one with: vboard create --board " + dir.string() + ")";
        return false;
    }
    // The session must not keep using a board opened before the repair; its next call opens the
    // directory afresh.
    if (s.board && s.board->Path() == dir)
        Retire(s);
    std::string why;
    auto board = Board::Open(dir, &why, StoreMode::Repair);
    if (!board) {
        if (error)
            *error = why;
        return false;
    }
    // Copied now, because the list belongs to the board, which is closed on return.
    if (repaired)
        *repaired = board->Dir().Repaired();
    s.failedDir.clear();
    return true;
}

bool ResetBoard(std::string* error)
{
    auto lock = LockBoard();
    Board* board = CurrentBoard(error);
    if (!board)
        return false;
    try {
        // A power cycle that applies a staged capsule writes the flash: it
        // must be the only writer.
        std::unique_ptr<FlashWriterLock> writer;
        // The writer lock is needed only when a capsule is staged; an ordinary power cycle runs
        // without it. writer is declared outside this block so that the lock is still held during
        // PowerCycle below.
        auto* secureFlash = board->Find<SecureFlash>();
        if (secureFlash && secureFlash->Pending()) {
            FlashWriter holder;
            std::string why;
            switch (FlashWriterLock::Take(board->Path().string(), "power cycle applying the staged capsule", &writer,
                &holder, &why)) {
            case FlashWriterLock::Outcome::Taken:
                break;
            // Returns at once instead of waiting; the power cycle has not begun, so the caller can
            // simply try again later.
            case FlashWriterLock::Outcome::Busy:
                if (error)
                    *error = "the flash is being written by " + DescribeFlashWriter(holder)
                        + "; the power cycle that applies the staged capsule waits for it to finish";
                return false;
            case FlashWriterLock::Outcome::Failed:
                if (error)
                    *error = why;
                return false;
            }
        }
        board->PowerCycle();
    } catch (const std::exception& e) {
        if (error)
            *error = e.what();
        return false;
    }
    return true;
}

void CloseBoard()
{
    Session& s = TheSession();
    std::lock_guard lock(s.mutex);
    Retire(s);
}

std::string BoardStatusJson()
{
    return WithBoard(std::string("{}"), [](Board& b) { return b.Status().dump(2); });
}

size_t OpenMappingCount()
{
    return WithBoard(size_t(0), [](Board& b) { return b.Memory().OpenMappings(); });
}

size_t OpenAllocationCount()
{
    return WithBoard(size_t(0), [](Board& b) { return b.Memory().OpenAllocations(); });
}

uint64_t BoardTimeMs()
{
    return WithBoard(uint64_t(0), [](Board& b) { return b.Clock().Now(); });
}

uint32_t PowerCycleCount()
{
    return WithBoard(uint32_t(0), [](Board& b) { return SharedLoad(b.Dir().Header().powerCycles); });
}

void AdvanceBoardTime(uint64_t ms)
{
    // Callbacks that become due run before Advance returns. If the call comes from such a
    // callback, the RunDue loop already running picks them up instead.
    WithBoard(0, [ms](Board& b) { return (b.Clock().Advance(ms), 0); });
}

void SetFirmwareTableMode(FirmwareTableMode mode)
{
    WithBoard(0, [mode](Board& b) { return (b.Faults().firmwareTable = mode, 0); });
}

void SetRsdpPresent(bool present)
{
    WithBoard(0, [present](Board& b) {
        // The flag is set first, since PlaceRsdp is given no argument and has to find the new
        // setting in place.
        b.Faults().rsdp = present;
        if (auto* acpi = b.Find<AcpiTables>())
            acpi->PlaceRsdp();
        return 0;
    });
}

void AddMapFault(uint64_t base, uint64_t size)
{
    // Ranges add up: a second call leaves the first one in force.
    WithBoard(0, [=](Board& b) { return (b.Faults().mapFail.push_back({ base, size }), 0); });
}

void SetAllocationFailAfter(std::optional<uint64_t> count)
{
    WithBoard(0, [=](Board& b) {
        b.Faults().allocFailAfter = count;
        // Restarts the count, so buffers allocated earlier do not matter: with a count of 2, two
        // more succeed and the third fails.
        b.Faults().allocationsSinceSet = 0;
        return 0;
    });
}

bool SetFault(const std::string& name, const std::string& valueJson)
{
    return WithBoard(false, [&](Board& b) { return (b.Faults().SetNamed(name, nlohmann::json::parse(valueJson)), true); });
}

void ClearFaults()
{
    WithBoard(0, [](Board& b) {
        // A description without a faults entry passes null here. The reload can change the RSDP
        // setting, so the table pointer is placed again afterwards.
        b.Faults().Load(b.Description().value("faults", nlohmann::json()));
        if (auto* acpi = b.Find<AcpiTables>())
            acpi->PlaceRsdp();
        return 0;
    });
}

bool ReadPhys(uint64_t physical, void* out, size_t length)
{
    return WithBoard(false, [&](Board& b) { return b.Memory().Read(physical, out, length); });
}

bool WritePhys(uint64_t physical, const void* in, size_t length)
{
    return WithBoard(false, [&](Board& b) { return b.Memory().Write(physical, in, length); });
}

uint32_t ReadPort(uint16_t port, unsigned size)
{
    return WithBoard(SizeMask(size), [&](Board& b) { return b.Ports().Read(port, size); });
}

void WritePort(uint16_t port, uint32_t value, unsigned size)
{
    WithBoard(0, [&](Board& b) { return (b.Ports().Write(port, value, size), 0); });
}

std::vector<uint8_t> PostCodes()
{
    return WithBoard(std::vector<uint8_t>(), [](Board& b) {
        // A board without this device gives an empty list, the same as one that has written no
        // codes yet.
        auto* post = b.Find<PostCodePort>();
        return post ? post->Codes() : std::vector<uint8_t>();
    });
}

} // namespace vboard
