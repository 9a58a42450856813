/*
 * Gives callers plain functions over the devices of the current board. Each one goes through
 * WithDevice, which looks the device up for that call and runs a small lambda on it, so no device
 * pointer is kept between calls. When the device is absent the caller gets an empty, zero or false
 * result instead of an error.
 */
#include "platform/nexd/firmware_control.h"

#include "platform/nexd/session.h"

namespace vboard {
namespace {

// Runs f with the device when the board has it, else returns fallback.
template <typename Device, typename R, typename F>
R WithDevice(R fallback, F&& f)
{
    // R is deduced from the fallback, so each caller passes one of exactly the type it returns.
    return WithBoard(fallback, [&](Board& b) -> R {
        auto* device = b.Find<Device>();
        return device ? f(*device) : fallback;
    });
}

} // namespace

std::vector<NvramVariable> NvramVariables()
{
    return WithDevice<NvramStore>(std::vector<NvramVariable>(), [](NvramStore& s) { return s.List(); });
}

std::optional<NvramVariable> GetNvramVariable(const std::string& name, const Guid& guid)
{
    return WithDevice<NvramStore>(std::optional<NvramVariable>(), [&](NvramStore& s) { return s.Get(name, guid); });
}

bool SetNvramVariable(const NvramVariable& variable, std::string* error)
{
    // Set in advance because WithDevice returns just false for a missing store. The text may
    // remain after a success, so it means something only with a false result.
    if (error)
        *error = "the board has no variable store";
    return WithDevice<NvramStore>(false, [&](NvramStore& s) { return s.Set(variable, error); });
}

bool DeleteNvramVariable(const std::string& name, const Guid& guid, std::string* error)
{
    if (error)
        *error = "the board has no variable store";
    return WithDevice<NvramStore>(false, [&](NvramStore& s) { return s.Remove(name, guid, error); });
}

MailboxCounts SetupMailboxCounts()
{
    return WithDevice<SetupMailbox>(MailboxCounts(), [](SetupMailbox& m) {
        return MailboxCounts { m.SmiCount(), m.ServedCount(), m.RefusedCount() };
    });
}

std::vector<MailboxRefusalRecord> SetupMailboxRefusals()
{
    return WithDevice<SetupMailbox>(std::vector<MailboxRefusalRecord>(), [](SetupMailbox& m) { return m.Refusals(); });
}

void ClearSetupMailboxRecords()
{
    // WithDevice has to return a value, so void calls use the comma operator to yield a dummy 0.
    WithDevice<SetupMailbox>(0, [](SetupMailbox& m) { return (m.ClearRecords(), 0); });
}

uint32_t GlobalLockWord()
{
    // A result of 0 can mean either a zero lock word or a board without the agent.
    return WithDevice<GlobalLockAgent>(uint32_t(0), [](GlobalLockAgent& a) { return a.Word(); });
}

void SetGlobalLockWord(uint32_t value)
{
    WithDevice<GlobalLockAgent>(0, [&](GlobalLockAgent& a) { return (a.SetWord(value), 0); });
}

void FirmwareHoldGlobalLock(std::optional<uint64_t> forMs)
{
    WithDevice<GlobalLockAgent>(0, [&](GlobalLockAgent& a) { return (a.Hold(forMs), 0); });
}

void FirmwareReleaseGlobalLock()
{
    WithDevice<GlobalLockAgent>(0, [](GlobalLockAgent& a) { return (a.Release(), 0); });
}

std::vector<GlobalLockEvent> FirmwareGlobalLockEvents()
{
    return WithDevice<GlobalLockAgent>(std::vector<GlobalLockEvent>(), [](GlobalLockAgent& a) { return a.Events(); });
}

std::vector<PmWrite> PmBlockWrites()
{
    return WithDevice<AcpiPm>(std::vector<PmWrite>(), [](AcpiPm& pm) { return pm.Writes(); });
}

void ClearPmBlockWrites()
{
    WithDevice<AcpiPm>(0, [](AcpiPm& pm) { return (pm.ClearWrites(), 0); });
}

} // namespace vboard
