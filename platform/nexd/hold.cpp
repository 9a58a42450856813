#include "platform/nexd/hold.h"

#if !defined(_WIN32)
#    include <cerrno>
#    include <csignal>
#    include <fstream>
#    include <sstream>
#    include <unistd.h>
#endif

namespace vboard {
namespace {

#if !defined(_WIN32)
// The state letter and start time (field 22, clock ticks since boot) of a
// process, from /proc; false when it has none.
bool ProcessStat(int32_t pid, char* state, uint64_t* started)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!in || !std::getline(in, line))
        return false;
    // The command name is in parentheses and may hold spaces: fields count
    // from the last ')'.
    const auto close = line.rfind(')');
    if (close == std::string::npos)
        return false;
    std::istringstream fields(line.substr(close + 1));
    std::string field;
    fields >> *state;
    for (int i = 4; i <= 22 && fields >> field; ++i) {
        if (i == 22) {
            *started = std::stoull(field);
            return true;
        }
    }
    return false;
}
#endif

} // namespace

AgentId ThisAgent()
{
#if defined(_WIN32)
    // No start time on Windows: the process id alone names the agent.
    static const AgentId self { int32_t(::getpid()), 0, 0 };
    return self;
#else
    // Computed per process: a child made by fork() is an agent of its own.
    static thread_local AgentId cached {};
    const int32_t pid = int32_t(::getpid());
    if (cached.pid != pid) {
        char state = 0;
        uint64_t started = 0;
        ProcessStat(pid, &state, &started);
        cached = AgentId { pid, 0, started };
    }
    return cached;
#endif
}

bool AgentAlive(const AgentId& agent)
{
    if (agent.pid <= 0)
        return false;
#if defined(_WIN32)
    return ProcessRunning(agent.pid);
#else
    if (::kill(agent.pid, 0) != 0 && errno != EPERM)
        return false;
    char state = 0;
    uint64_t started = 0;
    if (!ProcessStat(agent.pid, &state, &started))
        return true; // no /proc: the signal check is all there is
    // A killed process its parent has not reaped yet is a zombie: gone.
    return state != 'Z' && state != 'X' && (agent.started == 0 || started == agent.started);
#endif
}

Hold::Hold(std::string what, HoldRecord& record, std::function<void()> recover)
    : what_(std::move(what))
    , record_(record)
    , recover_(std::move(recover))
{
}

void Hold::Take(uint64_t boardTimeMs)
{
    const AgentId self = ThisAgent();
    if (record_.owner == self)
        return;
    record_.owner = self;
    record_.sinceMs = boardTimeMs;
    record_.takes++;
}

void Hold::Release() { record_.owner = AgentId {}; }

bool Hold::HeldElsewhere()
{
    if (!Held() || record_.owner == ThisAgent())
        return false;
    if (AgentAlive(record_.owner))
        return true;
    record_.owner = AgentId {};
    record_.recoveries++;
    if (recover_)
        recover_();
    return false;
}

nlohmann::json Hold::Status() const
{
    if (!Held())
        return nullptr;
    return { { "what", what_ }, { "pid", record_.owner.pid }, { "since_ms", record_.sinceMs },
        { "alive", AgentAlive(record_.owner) } };
}

} // namespace vboard
