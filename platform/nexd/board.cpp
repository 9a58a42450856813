#include "platform/nexd/board.h"

#include <algorithm>
#include <cstdio>
#include <stdexcept>
#include <thread>

#include "platform/nexd/description.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/store_formats.h"

namespace vboard {

Device::Device(Board& board, std::string name)
    : board_(board)
    , name_(std::move(name))
{
}

Device::~Device() = default;

void* Device::SharedBlock(const std::string& suffix, size_t size)
{
    bool created = false;
    const std::string name = suffix.empty() ? name_ : name_ + "." + suffix;
    void* block = board_.Dir().Section(name, size, &created);
    if (!block)
        throw std::runtime_error("no room for the shared registers of " + name);
    // One new block is enough to have the whole device reset, so the flag is or-ed and a later
    // block that already existed cannot clear it. Section also reports a block as created when its
    // recorded size differs from the requested one.
    needsReset_ |= created;
    return block;
}

std::unique_ptr<Board> Board::Open(const std::filesystem::path& dir, std::string* error, StoreMode mode)
{
    std::unique_ptr<Board> board(new Board);
    try {
        std::string why;
        board->dir_ = BoardDir::Open(dir, &why, mode);
        if (!board->dir_)
            throw std::runtime_error(why);
        BoardDir& files = *board->dir_;
        auto own = files.ReadFile("board.json");
        if (!own)
            throw std::runtime_error((dir / "board.json").string() + " is missing or unreadable: not a board directory");
        std::string damage;
        // Parse errors, a non-object, reported description problems and merge failures all end up
        // in damage, so one place below decides between refusing and repairing.
        try {
            const auto patch = nlohmann::json::parse(own->begin(), own->end());
            if (!patch.is_object())
                throw std::runtime_error(std::string("a JSON ") + patch.type_name() + ", expected an object (a board description)");
            damage = DescriptionProblems(patch);
            board->description_ = MergeDescription(patch);
        } catch (const std::exception& e) {
            damage = e.what();
        }
        if (!damage.empty()) {
            if (mode != StoreMode::Repair)
                throw std::runtime_error("board.json: " + damage);
            // The factory description: the built-in default board.
            const std::string text = "{}\n";
            if (!files.WriteFile("board.json", std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), &why))
                throw std::runtime_error(why);
            files.NoteRepaired("board.json: " + damage + " (now the default board)");
            board->description_ = MergeDescription(nlohmann::json::object());
        }
        // A staged capsule is read at the next power cycle; check it now.
        if (auto staged = files.ReadFile("staged.cap")) {
            // Check refuses a bad capsule; the other modes delete it and go on opening, and Repair
            // also records the removal.
            if (auto problem = CheckStagedCapsule(*staged)) {
                if (mode == StoreMode::Check)
                    throw std::runtime_error(StoreProblem("staged.cap", problem, "a capsule staged for the next power cycle"));
                files.RemoveFile("staged.cap");
                if (mode == StoreMode::Repair)
                    files.NoteRepaired("staged.cap: " + *problem + " (removed)");
            }
        }
        board->Build();
    } catch (const std::exception& e) {
        if (error)
            *error = "board " + dir.string() + ": " + e.what();
        return nullptr;
    }
    return board;
}

Board::~Board()
{
    // Devices first: they hold pointers into memory and the shared page.
    devices_.clear();
}

void Board::Build()
{
    const auto& d = description_;
    faults_.Load(d.value("faults", nlohmann::json()));
    clock_ = std::make_unique<vboard::Clock>(dir_->Header().clockMs,
        static_cast<uint32_t>(ParseU64(d.value("clock", nlohmann::json::object()), "tick_step_ms", 1)));

    memory_ = std::make_unique<AddressSpace>(faults_);
    const auto& mem = d.at("memory");
    for (const auto& ram : mem.at("ram"))
        memory_->AddRam(ram.at("name").get<std::string>(), ParseU64(ram.at("base")), ParseU64(ram.at("size")));
    if (mem.contains("allocation_pool"))
        memory_->SetAllocationPool(mem.at("allocation_pool").get<std::string>(),
            static_cast<uint8_t>(ParseU64(mem, "allocation_fill", 0)));
    if (mem.contains("firmware_reserved")) {
        const auto& area = mem.at("firmware_reserved");
        // Set before BuildBoard, since the recipe's carving starts here. Without this entry
        // carveEnd_ stays 0 and each carve throws.
        carveNext_ = ParseU64(area.at("base"));
        carveEnd_ = carveNext_ + ParseU64(area.at("size"));
        if (!memory_->Find(carveNext_, carveEnd_ - carveNext_))
            throw std::runtime_error("memory.firmware_reserved is not inside board RAM");
    }

    {
        // Under the lock from the first shared block to the last reset, so a
        // second process opening a new board never sees registers half made.
        BoardDir::Lock lock(*dir_);
        BuildBoard(*this);
        // A device whose blocks all existed already keeps the registers that other processes left
        // there.
        for (auto& device : devices_) {
            if (device->NeedsReset()) {
                device->Reset();
                device->ClearNeedsReset();
            }
        }
        // Read while the lock is still held: PowerCycle bumps the counter under the same lock, so
        // a cycle made after this point shows up as a difference in Enter.
        seenPowerCycles_ = SharedLoad(dir_->Header().powerCycles);
    }
    // RAM starts empty in each process, so it is filled on every open, even when no device needed
    // a reset.
    PopulateMemory();
}

SmiPort& Board::Smi()
{
    // Looked up on first use and cached. The pointer stays good because devices_ holds its
    // elements by unique_ptr and is emptied only in the destructor.
    if (!smi_)
        smi_ = Find<SmiPort>();
    if (!smi_)
        throw std::runtime_error("the board has no SMI command port");
    return *smi_;
}

Device* Board::FindDevice(std::string_view name) const
{
    for (auto& d : devices_) {
        if (d->Name() == name)
            return d.get();
    }
    return nullptr;
}

uint64_t Board::CarveFirmwareMemory(uint64_t size, uint64_t align)
{
    // Rounds up to the next multiple of align, which must be a power of two for the mask to work.
    // With carveNext_ 0x1008 and align 16, 0x1017 is masked to 0x1010; carving 0x20 bytes then
    // moves carveNext_ to 0x1030. Carved space is not given back.
    const uint64_t at = (carveNext_ + align - 1) & ~(align - 1);
    if (carveEnd_ == 0 || at + size > carveEnd_)
        throw std::runtime_error("firmware-reserved memory exhausted carving " + std::to_string(size) + " bytes");
    carveNext_ = at + size;
    return at;
}

void Board::PopulateMemory()
{
    for (auto& device : devices_)
        device->Populate();
}

void Board::Enter()
{
    const uint32_t cycles = SharedLoad(dir_->Header().powerCycles);
    if (cycles != seenPowerCycles_) {
        seenPowerCycles_ = cycles;
        memory_->ClearRam();
        PopulateMemory();
    }
#if defined(_WIN32)
    // Windows programs have the system's own GetTickCount and Sleep, which
    // know nothing of board time: there it follows the wall clock instead,
    // until a DLL that calls the board has its two imports bound to board
    // time (BindCallerClock).
    if (!CallerClockBound()) {
        if (const uint64_t elapsed = WallClockMsSinceLastCall())
            clock_->Advance(elapsed);
    }
#endif
    clock_->RunDue();
}

// Every return leaves the lock engaged in the caller's optional, so Exclusive runs its access
// under it. The hold is examined only with the lock taken, so it cannot change between the check
// and the access.
void Board::AcquireFor(Hold* hold, std::optional<BoardDir::Lock>& lock)
{
    // Inside a locked section (a firmware handler) no other process can let
    // go meanwhile: the access goes ahead at once.
    const bool nested = dir_->LockedHere();
    const auto deadline = std::chrono::steady_clock::now() + kHoldWait;
    for (;;) {
        lock.emplace(*dir_);
        if (!hold || nested || !hold->HeldElsewhere())
            return;
        const HoldRecord& held = hold->Record();
        // Both owner and start time must match: if the same process takes the hold again later,
        // that is a new hold and gets a full wait of its own.
        if (held.owner == abandonedOwner_ && held.sinceMs == abandonedSince_)
            return;
        if (std::chrono::steady_clock::now() >= deadline) {
            abandonedOwner_ = held.owner;
            abandonedSince_ = held.sinceMs;
            std::fprintf(stderr, "vboard: %s held by process %d since board time %llu ms; going ahead\n",
                hold->Status().value("what", "a device").c_str(), int(held.owner.pid),
                static_cast<unsigned long long>(held.sinceMs));
            return;
        }
        // The lock must be dropped between tries, or the owner could never get in to release its
        // hold. At 100 microseconds a pause, the 3000 ms limit allows at most about 30,000 tries.
        lock.reset();
        std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}

void Board::PowerCycle()
{
    {
        BoardDir::Lock lock(*dir_);
        clock_->Restart();
        for (auto& device : devices_)
            device->Reset();
        // Records this process's own cycle as seen, so its next Enter does not rebuild RAM a
        // second time: with the counter at 4, fetch_add returns 4 and both values become 5. The
        // addition is atomic because Enter reads the counter without the lock.
        seenPowerCycles_ = std::atomic_ref<uint32_t>(dir_->Header().powerCycles).fetch_add(1) + 1;
    }
    // RAM is private to the process, so this needs no board lock; other processes redo theirs in
    // Enter.
    memory_->ClearRam();
    PopulateMemory();
}

nlohmann::json Board::Status() const
{
    nlohmann::json s;
    s["board"] = Path().string();
    s["name"] = description_.value("name", "");
    s["summary"] = description_.value("summary", "");
    s["board_time_ms"] = clock_->Now();
    s["power_cycles"] = SharedLoad(dir_->Header().powerCycles);
    auto& memory = s["memory"] = nlohmann::json::array();
    for (auto& r : memory_->Ranges())
        memory.push_back({ { "name", r->name }, { "base", r->base }, { "size", r->size }, { "kind", r->ram ? "ram" : "device" } });
    // Sorts pointers rather than the windows themselves, so the port bus keeps its own order.
    std::vector<const PortWindow*> windows;
    for (auto& w : ports_.Windows())
        windows.push_back(&w);
    std::sort(windows.begin(), windows.end(), [](auto* a, auto* b) { return a->base < b->base; });
    auto& ports = s["ports"] = nlohmann::json::array();
    for (auto* w : windows)
        ports.push_back({ { "name", w->name }, { "base", w->base }, { "size", w->size } });
    auto& msrs = s["msrs"] = nlohmann::json::array();
    for (auto& w : msrs_.Windows())
        msrs.push_back({ { "name", w.name }, { "first", w.first }, { "count", w.count } });
    auto& devices = s["devices"] = nlohmann::json::object();
    for (auto& d : devices_)
        devices[d->Name()] = d->Status();
    s["open_mappings"] = memory_->OpenMappings();
    s["open_allocations"] = memory_->OpenAllocations();
    return s;
}

} // namespace vboard
