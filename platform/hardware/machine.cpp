#include "platform/hardware/machine.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

namespace hardware {
namespace {

constexpr uint64_t kPageSize = 4096;
// Shifting 2 left by 20 gives 2 MiB, the size of one x86 huge page.
constexpr uint64_t kHugePageSize = 2u << 20;
constexpr uint64_t kFourGiB = 1ull << 32;
constexpr uint32_t kProviderAcpi = 0x41435049u; // "ACPI"

// Where the FADT keeps the firmware's names for itself.
constexpr size_t kOemIdOffset = 10;
// The field has a fixed width and need not end in a zero byte, so it is cut out by length and then
// trimmed.
constexpr size_t kOemIdLength = 6;
constexpr size_t kOemTableIdOffset = 16;
constexpr size_t kOemTableIdLength = 8;
// Stored with the first letter in the lowest byte, the reverse of the provider constant above;
// TableName turns it into "FACP".
constexpr uint32_t kSignatureFacp = 0x50434146u;

// /proc/self/pagemap: one 64-bit entry per page.
constexpr uint64_t kPagemapPresent = 1ull << 63;
// The frame number fills bits 0 to 54; the bits above are flags and must be masked off.
constexpr uint64_t kPagemapFrameMask = (1ull << 55) - 1;

// Zero bytes count as blanks because fixed-width table fields may be padded with them. A text of
// blanks alone becomes empty.
std::string Trim(std::string text)
{
    auto blank = [](char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\0'; };
    while (!text.empty() && blank(text.back()))
        text.pop_back();
    size_t start = 0;
    while (start < text.size() && blank(text[start]))
        ++start;
    return text.substr(start);
}

// Takes the bytes from the lowest up: 0x50434146 yields 0x46, 0x41, 0x43, 0x50, which is "FACP",
// the table's file name under /sys.
std::string TableName(uint32_t signature)
{
    std::string name(4, '\0');
    for (int i = 0; i < 4; ++i)
        name[i] = static_cast<char>(signature >> (8 * i));
    return name;
}

// The selected mode of /sys/kernel/security/lockdown ("none [integrity] confidentiality").
std::string LockdownMode(const std::string& text)
{
    // For "none [integrity] confidentiality" the brackets are at 5 and 15, so nine characters from
    // 6 on are taken. Without an opening bracket the second search starts past the end and finds
    // nothing. An absent file reads as empty text and so counts as "none".
    auto open = text.find('[');
    auto close = text.find(']', open);
    if (open == std::string::npos || close == std::string::npos)
        return "none";
    return text.substr(open + 1, close - open - 1);
}

// The fraction is cut, not rounded: 7999999 ns prints as .007.
std::string UtcNow()
{
    timespec now {};
    clock_gettime(CLOCK_REALTIME, &now);
    tm parts {};
    gmtime_r(&now.tv_sec, &parts);
    char text[40];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &parts);
    return fmt::format("{}.{:03}Z", text, now.tv_nsec / 1000000);
}

} // namespace

// Keeps the page-aligned start and the rounded length that munmap needs, which may differ from the
// address and length the caller deals with.
struct Machine::Mapping {
    void* base = nullptr; // null for a view of one of our own buffers
    size_t length = 0;
};

// The length is that of the whole page or huge page, not the size asked for, so a mapping may
// reach up to that end.
struct Machine::Buffer {
    void* linear = nullptr;
    size_t length = 0;
    uint64_t physical = 0;
};

// All four names must match exactly, including case; one that could not be read is empty and fails
// against a non-empty one.
bool MachineIdentity::Is(const BoardIdentity& board) const
{
    return boardVendor == board.boardVendor && boardName == board.boardName && oemId == board.oemId
        && oemTableId == board.oemTableId;
}

std::string MachineIdentity::Describe() const
{
    auto known = [](const std::string& s) { return s.empty() ? std::string("?") : s; };
    return fmt::format("{} {} (ACPI OEM {}/{})", known(boardVendor), known(boardName), known(oemId), known(oemTableId));
}

// The explicit log path wins, then the XDG state directory, then the one under HOME, and /tmp
// last. A variable that is set but empty is passed over like an unset one.
std::string DefaultWriteLogPath()
{
    if (const char* log = std::getenv("NEXD_HARDWARE_LOG"); log && *log)
        return log;
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg && *xdg)
        state = xdg;
    else if (const char* home = std::getenv("HOME"); home && *home)
        state = std::filesystem::path(home) / ".local/state";
    else
        state = "/tmp";
    return (state / "nexd-hardware" / "writes.log").string();
}

MachineOptions OptionsFromEnvironment()
{
    MachineOptions options;
    const char* writes = std::getenv("NEXD_HARDWARE_WRITES");
    // Only the exact text "1" turns writes on; "true", "01" or an empty value leave them off.
    options.allowWrites = writes && std::strcmp(writes, "1") == 0;
    options.writeLog = DefaultWriteLogPath();
    return options;
}

Machine::Machine(Kernel kernel, MachineOptions options)
    : kernel_(std::move(kernel))
    , options_(std::move(options))
{
    if (options_.writeLog.empty())
        options_.writeLog = DefaultWriteLogPath();
    const std::string dmi = kernel_.sysDir + "/class/dmi/id/";
    identity_.boardVendor = Trim(ReadText(dmi + "board_vendor"));
    identity_.boardName = Trim(ReadText(dmi + "board_name"));
    std::vector<uint8_t> fadt = ReadTable(kSignatureFacp);
    if (fadt.size() >= kOemTableIdOffset + kOemTableIdLength) {
        identity_.oemId = Trim(std::string(fadt.begin() + kOemIdOffset, fadt.begin() + kOemIdOffset + kOemIdLength));
        identity_.oemTableId = Trim(
            std::string(fadt.begin() + kOemTableIdOffset, fadt.begin() + kOemTableIdOffset + kOemTableIdLength));
    }
    supported_ = options_.supported && identity_.Is(*options_.supported);
    writesEnabled_ = supported_ || options_.allowWrites;
    if (writesEnabled_ && !supported_)
        std::fprintf(stderr,
            "hardware: WARNING: writes to ports, MSRs and physical memory are allowed on %s, which is not the "
            "supported board; every write is logged in %s\n",
            identity_.Describe().c_str(), options_.writeLog.c_str());
}

Machine::~Machine()
{
    for (auto& [linear, mapping] : mappings_) {
        if (mapping->base)
            munmap(mapping->base, mapping->length);
        delete mapping;
    }
    for (auto& [handle, buffer] : buffers_) {
        kernel_.unmapPages(buffer->linear, buffer->length);
        delete buffer;
    }
    if (memFd_ >= 0)
        close(memFd_);
}

// A file that cannot be opened gives an empty string, so callers see absent and empty alike.
// Reading to the end rather than by file size suits /sys, where the reported size need not match
// the content.
std::string Machine::ReadText(const std::string& path) const
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::vector<uint8_t> Machine::ReadTable(uint32_t signature) const
{
    std::string const bytes = ReadText(kernel_.sysDir + "/firmware/acpi/tables/" + TableName(signature));
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

uint64_t Machine::RefusedWrites() const
{
    std::lock_guard lock(mutex_);
    return refused_;
}

std::string Machine::MissingRights() const
{
    std::vector<std::string> missing;
    if (!kernel_.hasRawIo())
        missing.push_back("CAP_SYS_RAWIO (run as root)");
    std::string const lockdown = LockdownMode(ReadText(kernel_.sysDir + "/kernel/security/lockdown"));
    if (lockdown != "none")
        missing.push_back(fmt::format("kernel lockdown is \"{}\", which refuses /dev/mem, ports and MSRs", lockdown));
    if (access((kernel_.devDir + "/mem").c_str(), F_OK) != 0)
        missing.push_back(fmt::format("{}/mem does not exist (a kernel without /dev/mem)", kernel_.devDir));
    else if (access((kernel_.devDir + "/mem").c_str(), R_OK) != 0)
        missing.push_back(fmt::format("{}/mem cannot be read", kernel_.devDir));
    std::string text;
    for (const auto& m : missing)
        text += (text.empty() ? "" : "; ") + m;
    return text;
}

bool Machine::PortsReady()
{
    std::lock_guard lock(mutex_);
    if (!ports_)
        ports_ = kernel_.raiseIoPrivilege() == 0;
    return *ports_;
}

bool Machine::WriteAllowed()
{
    if (writesEnabled_)
        return true;
    std::lock_guard lock(mutex_);
    ++refused_;
    return false;
}

// The entry is written before the access, so that a write that hangs the
// machine is in the log. A log that cannot be written refuses the access.
bool Machine::LogWrite(const std::string& what)
{
    std::lock_guard lock(logMutex_);
    std::filesystem::path const path(options_.writeLog);
    std::error_code ec;
    if (path.has_parent_path())
        std::filesystem::create_directories(path.parent_path(), ec);
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    std::string const line = fmt::format("{} {}\n", UtcNow(), what);
    bool const ok = write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    close(fd);
    return ok;
}

int Machine::GetPortVal(uint16_t port, uint32_t* value, uint8_t size)
{
    if (!value || (size != 1 && size != 2 && size != 4))
        return 0;
    if (!PortsReady()) {
        // A bus without an answer reads as all ones.
        *value = size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1;
        return 0;
    }
    *value = kernel_.portIn(port, size);
    return 1;
}

int Machine::SetPortVal(uint16_t port, uint32_t value, uint8_t size)
{
    if ((size != 1 && size != 2 && size != 4) || !WriteAllowed() || !PortsReady())
        return 0;
    uint32_t const shown = size == 4 ? value : value & ((1u << (8 * size)) - 1);
    if (!LogWrite(fmt::format("port 0x{:04X} width {} value 0x{:0{}X}", port, size, shown, 2 * size)))
        return 0;
    kernel_.portOut(port, value, size);
    return 1;
}

int Machine::SetPortValReg(uint16_t port, uint32_t value, uint8_t size, uint32_t regs[7])
{
    // The byte leaves through AL: one byte-wide out.
    if (size != 1 || !WriteAllowed() || !PortsReady())
        return 0;
    Registers block {};
    if (regs)
        std::memcpy(&block, regs, sizeof block);
    block.eax = (block.eax & 0xFFFFFF00u) | (value & 0xFFu);
    if (!LogWrite(fmt::format("port 0x{:04X} width 1 value 0x{:02X} registers eax=0x{:08X} ebx=0x{:08X} ecx=0x{:08X} "
                         "edx=0x{:08X} esi=0x{:08X} edi=0x{:08X} ebp=0x{:08X}",
            port, value & 0xFFu, block.eax, block.ebx, block.ecx, block.edx, block.esi, block.edi, block.ebp)))
        return 0;
    kernel_.portOutWithRegisters(port, &block);
    if (regs)
        std::memcpy(regs, &block, sizeof block);
    return 1;
}

std::string Machine::MsrPath() const { return fmt::format("{}/cpu/{}/msr", kernel_.devDir, kMsrCpu); }

bool Machine::MsrReady()
{
    std::lock_guard lock(mutex_);
    if (msr_)
        return *msr_;
    std::string const path = MsrPath();
    if (access(path.c_str(), F_OK) != 0 && !kernel_.loadModule("msr"))
        msrProblem_ = fmt::format("{} is missing and the msr module could not be loaded (modprobe msr)", path);
    else if (access(path.c_str(), F_OK) != 0)
        msrProblem_ = fmt::format("{} is missing although the msr module is loaded", path);
    else if (access(path.c_str(), R_OK) != 0)
        msrProblem_ = fmt::format("{} cannot be opened: {}", path, std::strerror(errno));
    msr_ = msrProblem_.empty();
    return *msr_;
}

std::string Machine::MsrProblem()
{
    (void)MsrReady();
    std::lock_guard lock(mutex_);
    return msrProblem_;
}

int Machine::ReadMsr(uint32_t index, uint32_t value[2])
{
    if (!value)
        return 0;
    // Cleared first, so a failed read leaves zeros rather than old data.
    value[0] = value[1] = 0;
    if (!MsrReady())
        return 0;
    int fd = open(MsrPath().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    uint64_t v = 0;
    // NOTE: an MSR the processor does not have reads as EIO.
    bool const ok = pread(fd, &v, sizeof v, index) == static_cast<ssize_t>(sizeof v);
    close(fd);
    if (!ok)
        return 0;
    // The low half goes to element 0 and the high half to element 1, as EAX and EDX hold them for
    // RDMSR.
    value[0] = static_cast<uint32_t>(v);
    value[1] = static_cast<uint32_t>(v >> 32);
    return 1;
}

int Machine::WriteMsr(uint32_t index, uint32_t value[2])
{
    if (!value || !WriteAllowed() || !MsrReady())
        return 0;
    // The cast comes before the shift, which would otherwise overflow 32 bits. Elements 1 and 2
    // give 0x0000000200000001.
    uint64_t const v = value[0] | (static_cast<uint64_t>(value[1]) << 32);
    int fd = open(MsrPath().c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    // Opening comes first, so a node that cannot be opened leaves no log entry. An entry can still
    // belong to a write the processor then rejected.
    if (!LogWrite(fmt::format("msr 0x{:08X} cpu {} value 0x{:016X}", index, kMsrCpu, v))) {
        close(fd);
        return 0;
    }
    bool const ok = pwrite(fd, &v, sizeof v, index) == static_cast<ssize_t>(sizeof v);
    close(fd);
    return ok ? 1 : 0;
}

void* Machine::MapPhysToLin(uint64_t physical, uint32_t length, void** handle)
{
    if (!handle || length == 0 || physical + length < physical)
        return nullptr;
    *handle = nullptr;
    std::lock_guard lock(mutex_);

    // A buffer of our own is its own memory: no /dev/mem (which a kernel with
    // STRICT_DEVMEM refuses for RAM), and no second mapping of it.
    for (auto& [key, buffer] : buffers_) {
        if (physical >= buffer->physical && physical + length <= buffer->physical + buffer->length) {
            auto* view = new Mapping;
            auto* linear = static_cast<uint8_t*>(buffer->linear) + (physical - buffer->physical);
            mappings_[view] = view;
            *handle = view;
            return linear;
        }
    }

    if (memFd_ < 0) {
        // Read-only without writes: the kernel then cannot let a store through.
        int const mode = writesEnabled_ ? O_RDWR : O_RDONLY;
        // NOTE: no O_SYNC: the kernel then maps each range with the memory
        // type it already has (write-back for firmware tables in its direct
        // map, uncached for device windows); forcing uncached over a
        // write-back range is refused on x86.
        memFd_ = open((kernel_.devDir + "/mem").c_str(), mode | O_CLOEXEC);
        if (memFd_ < 0)
            return nullptr;
    }
    uint64_t const base = physical & ~(kPageSize - 1);
    uint64_t const end = (physical + length + kPageSize - 1) & ~(kPageSize - 1);
    if (base > static_cast<uint64_t>(std::numeric_limits<off_t>::max()))
        return nullptr;
    // Without writes the mapping is private: a store makes a copy of the page
    // and never reaches the device or memory behind it.
    int const flags = writesEnabled_ ? MAP_SHARED : MAP_PRIVATE;
    void* at = mmap(nullptr, end - base, PROT_READ | PROT_WRITE, flags, memFd_, static_cast<off_t>(base));
    if (at == MAP_FAILED)
        return nullptr; // STRICT_DEVMEM, a range past the end, no rights: a failed mapping
    if (writesEnabled_ && !LogWrite(fmt::format("map 0x{:X} length 0x{:X} read-write", physical, length))) {
        munmap(at, end - base);
        return nullptr;
    }
    auto* mapping = new Mapping { at, static_cast<size_t>(end - base) };
    mappings_[mapping] = mapping;
    *handle = mapping;
    return static_cast<uint8_t*>(at) + (physical - base);
}

int Machine::UnmapPhysicalMemory(void* handle, void* /*linear*/)
{
    std::lock_guard lock(mutex_);
    auto it = mappings_.find(handle);
    if (it == mappings_.end())
        return 0;
    if (it->second->base)
        munmap(it->second->base, it->second->length);
    delete it->second;
    mappings_.erase(it);
    return 1;
}

std::optional<uint64_t> Machine::PhysicalOf(const void* address) const
{
    int fd = open((kernel_.procDir + "/self/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    uint64_t entry = 0;
    auto const page = reinterpret_cast<uintptr_t>(address) / kPageSize;
    bool const ok = pread(fd, &entry, sizeof entry, static_cast<off_t>(page * sizeof entry)) == sizeof entry;
    close(fd);
    // NOTE: without CAP_SYS_ADMIN the kernel answers frame 0.
    if (!ok || (entry & kPagemapPresent) == 0 || (entry & kPagemapFrameMask) == 0)
        return std::nullopt;
    return (entry & kPagemapFrameMask) * kPageSize;
}

uint64_t Machine::AllocatePhysMemory(uint32_t size, void** handle)
{
    if (!handle || size == 0)
        return 0;
    *handle = nullptr;
    // One page is contiguous by itself; up to 2 MiB a huge page is. Larger
    // buffers are not offered.
    bool const huge = size > kPageSize;
    if (size > kHugePageSize)
        return 0;
    size_t const length = huge ? kHugePageSize : kPageSize;
    void* linear = kernel_.mapLockedPages(length, huge);
    if (!linear)
        return 0;
    std::memset(linear, 0, length);
    std::optional<uint64_t> physical = PhysicalOf(linear);
    // The firmware takes 32-bit addresses.
    if (!physical || *physical + length > kFourGiB) {
        kernel_.unmapPages(linear, length);
        return 0;
    }
    auto* buffer = new Buffer { linear, length, *physical };
    std::lock_guard lock(mutex_);
    buffers_[buffer] = buffer;
    *handle = buffer;
    return *physical;
}

int Machine::FreePhysMemory(void* handle)
{
    std::lock_guard lock(mutex_);
    auto it = buffers_.find(handle);
    if (it == buffers_.end())
        return 0;
    kernel_.unmapPages(it->second->linear, it->second->length);
    delete it->second;
    buffers_.erase(it);
    return 1;
}

void Machine::Cpuid(uint32_t leaf, uint32_t subleaf, uint32_t regs[4])
{
    if (regs)
        kernel_.cpuid(leaf, subleaf, regs);
}

uint32_t Machine::FirmwareTable(uint32_t provider, uint32_t tableId, void* buffer, uint32_t size)
{
    if (provider != kProviderAcpi)
        return 0;
    // The id is read with its first letter in the lowest byte, unlike the provider, and the table
    // is loaded afresh on each call.
    std::vector<uint8_t> table = ReadTable(tableId);
    if (table.empty() || table.size() > UINT32_MAX)
        return 0;
    // The full size is returned even when nothing was copied, so a caller can ask with a null
    // buffer first, allocate, and call again. A buffer that is too small stays untouched.
    if (buffer && table.size() <= size)
        std::memcpy(buffer, table.data(), table.size());
    return static_cast<uint32_t>(table.size());
}

size_t Machine::OpenMappings() const
{
    std::lock_guard lock(mutex_);
    return mappings_.size();
}

size_t Machine::OpenBuffers() const
{
    std::lock_guard lock(mutex_);
    return buffers_.size();
}

} // namespace hardware
