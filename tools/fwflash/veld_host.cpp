#include "tools/fwflash/veld_host.h"

#include <dlfcn.h>

#include <cstring>
#include <fstream>

#include <fmt/format.h>

namespace fwflash {
namespace {

std::function<void(const Progress&)> g_progress;

void ProgressTrampoline(void* record)
{
    if (!g_progress)
        return;
    Progress progress {};
    std::memcpy(&progress, record, 16);
    progress.command = static_cast<const uint8_t*>(record)[16];
    g_progress(progress);
}

uint64_t Callback() { return g_progress ? uint64_t(reinterpret_cast<uintptr_t>(&ProgressTrampoline)) : 0; }

} // namespace

bool RegionWritten(const Region& region, uint32_t flags)
{
    const bool full = (flags & 0x100) == 0;
    switch (region.group) {
    case 6:
        return full || (flags & 0x800);
    case 7:
        return full || (flags & 0x1000);
    case 9:
        return (region.length == 0x10000) == ((flags & 0x400) != 0);
    default:
        return full;
    }
}

bool FirmwareDrivenUpdate(uint32_t callerId, uint32_t flags)
{
    // Caller 0 runs its update with the flags cleared.
    if (callerId == 0)
        flags = 0;
    if (flags & 0x10)
        return false;
    const uint32_t caller = callerId & 0xFFFF;
    return caller == 0x0101 || caller == 0x0200 || caller == 0x0300 || ((callerId >> 8) & 0xFF) != 0x01;
}

bool Library::Load(const std::string& path, std::string* error)
{
    std::string file = path;
    if (file.empty()) {
        if (const char* env = std::getenv("FWFLASH64_LIBRARY"); env && *env)
            file = env;
    }
#ifdef FWFLASH_BUILD_LIBRARY
    if (file.empty())
        file = FWFLASH_BUILD_LIBRARY;
#endif
    if (file.empty())
        file = "libfwflash64.so";
    handle_ = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle_) {
        *error = fmt::format("cannot load {}: {} (set FWFLASH64_LIBRARY or --library to its path)", file, dlerror());
        return false;
    }
    check_ = reinterpret_cast<decltype(check_)>(dlsym(handle_, "VELD_check_bios_image"));
    update_ = reinterpret_cast<decltype(update_)>(dlsym(handle_, "VELD_update_bios_firmware"));
    backup_ = reinterpret_cast<decltype(backup_)>(dlsym(handle_, "VELD_get_bios_image"));
    callerId_ = static_cast<int32_t*>(dlsym(handle_, "VELD_caller_id"));
    blockCount_ = static_cast<int32_t*>(dlsym(handle_, "VELD_block_count"));
    message_ = static_cast<const char*>(dlsym(handle_, "VELD_message"));
    if (!check_ || !update_ || !backup_ || !callerId_ || !blockCount_ || !message_) {
        *error = fmt::format("{} lacks the VELD_ exports", file);
        return false;
    }
    return true;
}

Library::~Library()
{
    if (handle_)
        dlclose(handle_);
}

std::string Library::Text(const char* name, size_t width) const
{
    auto* text = static_cast<const char*>(dlsym(handle_, name));
    return text ? std::string(text, strnlen(text, width)) : std::string();
}

uint32_t Library::Number(const char* name) const
{
    auto* number = static_cast<const uint32_t*>(dlsym(handle_, name));
    return number ? *number : 0;
}

void Library::OnProgress(std::function<void(const Progress&)> progress) { g_progress = std::move(progress); }

uint32_t Library::Check(std::vector<uint8_t>& capsule, uint32_t flags) { return check_(capsule.data(), Callback(), flags); }

uint32_t Library::Update(std::vector<uint8_t>& capsule, uint32_t flags) { return update_(capsule.data(), Callback(), flags); }

uint32_t Library::Backup(std::vector<uint8_t>& image)
{
    image.assign(kFlashSize, 0);
    uint32_t length = kFlashSize;
    const uint32_t status = backup_(image.data(), &length);
    image.resize(status == 0 ? length : 0);
    return status;
}

std::optional<std::vector<uint8_t>> ReadCapsule(const std::string& path, std::string* error)
{
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        *error = fmt::format("cannot read {}", path);
        return std::nullopt;
    }
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The library reads a whole capsule from the buffer it is given.
    if (bytes.size() != kCapsuleSize) {
        *error = fmt::format("{} is not a whole capsule: {} bytes, a capsule has {:#x} (a 4096-byte header and the 16 MiB image)",
                             path, bytes.size(), kCapsuleSize);
        return std::nullopt;
    }
    uint32_t declared = 0;
    std::memcpy(&declared, bytes.data() + 24, 4);
    if (declared != bytes.size()) {
        *error = fmt::format("{} is not a whole capsule: its header declares {:#x} bytes, the file has {:#x}", path, declared,
                             bytes.size());
        return std::nullopt;
    }
    // The 16 MiB ROM image must lie inside the declared image.
    const uint32_t romOffset = RomOffset(bytes);
    if (uint64_t(romOffset) + kFlashSize > declared) {
        *error = fmt::format("{} is not a whole capsule: its ROM image at offset {:#x} would end at {:#x}, beyond the "
                             "declared image size {:#x}",
                             path, romOffset, uint64_t(romOffset) + kFlashSize, declared);
        return std::nullopt;
    }
    return bytes;
}

uint32_t RomOffset(const std::vector<uint8_t>& capsule) { return uint32_t(capsule[28] | capsule[29] << 8); }

} // namespace fwflash
