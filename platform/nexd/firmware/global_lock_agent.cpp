/*
 * Plays the firmware's part in the ACPI global lock on a word in board memory, driven by events on
 * the board clock. Hold leads to TryTake, which either takes the word and books the release, or
 * sets the pending bit and books another try. Both bookings share scheduled_, so a new Hold or a
 * Release first cancels whichever is outstanding. holding_ and waiting_ keep the agent's own view,
 * because the owned bit does not tell which side set it.
 */
#include "platform/nexd/firmware/global_lock_agent.h"

#include <atomic>
#include <limits>
#include <stdexcept>

#include "platform/nexd/description.h"
#include "platform/nexd/devices/acpi_pm.h"
#include "platform/nexd/firmware/acpi_tables.h"

namespace vboard {
namespace {

constexpr uint64_t kForever = std::numeric_limits<uint64_t>::max();
// How often a waiting firmware looks at the lock word again.
constexpr uint64_t kPollMs = 1;

} // namespace

GlobalLockAgent::GlobalLockAgent(Board& board, const nlohmann::json& description)
    : Device(board, "global_lock")
{
    const auto hold = description.value("firmware_hold_ms", nlohmann::json());
    if (hold.is_string() && hold.get<std::string>() == "forever")
        powerOnHoldMs_ = kForever;
    else if (!hold.is_null())
        powerOnHoldMs_ = ParseU64(hold);
    if (!board.Find<AcpiTables>())
        throw std::runtime_error("the global lock needs the ACPI tables (its FACS) built first");
}

uint32_t* GlobalLockAgent::LockWord() const
{
    const uint64_t facs = board_.Find<AcpiTables>()->Layout().facs;
    return reinterpret_cast<uint32_t*>(board_.Memory().Host(facs + kLockWordOffset, 4));
}

uint32_t GlobalLockAgent::Word() const { return std::atomic_ref<uint32_t>(*LockWord()).load(); }

void GlobalLockAgent::SetWord(uint32_t value) { std::atomic_ref<uint32_t>(*LockWord()).store(value); }

void GlobalLockAgent::Record(GlobalLockEvent::Kind kind, uint32_t before, uint32_t after, bool signalled)
{
    events_.push_back({ kind, board_.Clock().Now(), before, after, signalled });
}

void GlobalLockAgent::CancelScheduled()
{
    if (scheduled_)
        board_.Clock().Cancel(scheduled_);
    scheduled_ = 0;
}

void GlobalLockAgent::Populate()
{
    // Board memory was just rebuilt: the FACS holds a free lock, and events
    // of an earlier power-on are gone.
    CancelScheduled();
    holding_ = waiting_ = false;
    // Takes the present count as the baseline, so releases signalled before this point are not
    // recorded as new ones.
    if (auto* pm = board_.Find<AcpiPm>())
        seenBiosReleases_ = pm->BiosReleaseCount();
    if (!powerOnHoldMs_)
        return;
    // The two fields spell "for ever" differently: the largest uint64_t in powerOnHoldMs_, nullopt
    // in holdMs_.
    if (*powerOnHoldMs_ == kForever) {
        Hold(std::nullopt);
    } else if (board_.Clock().Now() < *powerOnHoldMs_) {
        // The hold counts from clock zero: with 250 configured and the clock at 100, 150 ms
        // remain; from 250 on, no hold starts.
        Hold(*powerOnHoldMs_ - board_.Clock().Now());
    }
}

void GlobalLockAgent::Hold(std::optional<uint64_t> forMs)
{
    CancelScheduled();
    holdMs_ = forMs;
    // While holding, the owned bit is the agent's own. TryTake would take it for the operating
    // system's and wait for itself, so just the release is booked anew.
    if (holding_)
        ScheduleRelease();
    else
        TryTake();
}

void GlobalLockAgent::WatchOsRelease()
{
    auto* pm = board_.Find<AcpiPm>();
    if (!pm)
        return;
    const uint32_t count = pm->BiosReleaseCount();
    if (count != seenBiosReleases_) {
        seenBiosReleases_ = count;
        const uint32_t word = Word();
        Record(GlobalLockEvent::OsReleased, word, word);
    }
}

void GlobalLockAgent::TryTake()
{
    std::atomic_ref<uint32_t> word(*LockWord());
    uint32_t old = word.load();
    for (;;) {
        if (old & kOwned) {
            // Owned by the operating system: wait, and say so.
            const uint32_t desired = old | kPending;
            // A failed exchange reloads old, so ownership is judged again: the lock may have come
            // free meanwhile.
            if (!word.compare_exchange_weak(old, desired))
                continue;
            if (!waiting_)
                Record(GlobalLockEvent::Pending, old, desired);
            waiting_ = true;
            scheduled_ = board_.Clock().Schedule(board_.Clock().Now() + kPollMs, [this] {
                // This event has fired, so its id is forgotten before TryTake books another.
                // Watching first puts OsReleased ahead of Acquired in the record.
                scheduled_ = 0;
                WatchOsRelease();
                TryTake();
            });
            return;
        }
        if (word.compare_exchange_weak(old, kOwned))
            break;
    }
    waiting_ = false;
    holding_ = true;
    Record(GlobalLockEvent::Acquired, old, kOwned);
    ScheduleRelease();
}

void GlobalLockAgent::ScheduleRelease()
{
    if (!holdMs_)
        return;
    scheduled_ = board_.Clock().Schedule(board_.Clock().Now() + *holdMs_, [this] {
        scheduled_ = 0;
        Release();
    });
}

void GlobalLockAgent::Release()
{
    CancelScheduled();
    waiting_ = false;
    if (!holding_)
        return;
    holding_ = false;
    std::atomic_ref<uint32_t> word(*LockWord());
    uint32_t old = word.load();
    // After a successful exchange old still holds the word just replaced, so a pending bit set
    // since the load is not missed: 3 becomes 0 with a signal, 2 becomes 0 without.
    while (!word.compare_exchange_weak(old, old & ~(kOwned | kPending))) {
    }
    const bool signal = old & kPending;
    if (signal) {
        // A waiter: GBL_RLS raises the SCI that tells the operating system.
        if (auto* pm = board_.Find<AcpiPm>())
            pm->Write(PmRegister::Pm1Control, pm->Read(PmRegister::Pm1Control, 1) | PM1_GBL_RLS, 1);
    }
    Record(GlobalLockEvent::Released, old, old & ~(kOwned | kPending), signal);
}

nlohmann::json GlobalLockAgent::Status() const
{
    nlohmann::json hold;
    if (powerOnHoldMs_)
        hold = *powerOnHoldMs_ == kForever ? nlohmann::json("forever") : nlohmann::json(*powerOnHoldMs_);
    return { { "lock_word", Word() }, { "firmware_holds", holding_ }, { "firmware_waits", waiting_ },
        { "power_on_hold_ms", hold } };
}

} // namespace vboard
