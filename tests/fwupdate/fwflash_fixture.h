// A fresh virtual board in a temporary directory and a freshly loaded
// libfwflash64.so (so that the library's per-process state starts at zero),
// with the looks into the board that the update tests need.
#pragma once

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/cmos.h"
#include "platform/nexd/devices/post_code.h"
#include "platform/nexd/devices/smi_port.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware/flash_services.h"
#include "platform/nexd/firmware/secure_flash.h"
#include "platform/nexd/firmware/variable_service.h"
#include "platform/nexd/firmware_image.h"

namespace fwtest {

namespace fw = vboard::firmware;

// The library as a host sees it, through dlsym.
struct Veld {
    void* handle = nullptr;
    uint32_t (*check)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*update)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*backup)(uint8_t*, uint32_t*) = nullptr;
    uint32_t (*swVersion)() = nullptr;
    int32_t* callerId = nullptr;
    int32_t* blockCount = nullptr;
    char* message = nullptr;

    [[nodiscard]] void* Symbol(const char* name) const { return dlsym(handle, name); }
    [[nodiscard]] std::string Message() const { return message; }
};

// The default board's installed image, built once.
inline const std::vector<uint8_t>& DefaultImage()
{
    static const std::vector<uint8_t> image = fw::BuildDefaultImage();
    return image;
}

// An image that differs from the default in every region an update writes.
inline std::vector<uint8_t> ChangedImage(uint32_t seed = 1)
{
    auto image = DefaultImage();
    for (const fw::Region& region : fw::kRegions) {
        if (region.offset >= 0x500000 && std::string_view(region.name) != "gap")
            fw::ChangeRegion(image, region, seed);
    }
    return image;
}

// Caller classes by the path their update run takes.
inline constexpr int32_t kDirectCaller = 0x0102;
inline constexpr int32_t kFirmwareDrivenCaller = 0x0200;

class FwflashTest : public ::testing::Test {
protected:
    void SetUp() override { MakeBoard(nlohmann::json::object()); }

    void TearDown() override
    {
        Unload();
        vboard::CloseBoard();
        std::error_code ignored;
        std::filesystem::remove_all(dir_, ignored);
    }

    // Replaces the board with one made from a description patch, and reloads the library.
    void MakeBoard(const nlohmann::json& patch)
    {
        Unload();
        vboard::CloseBoard();
        if (dir_.empty()) {
            char pattern[] = "/tmp/fwflash-test-XXXXXX";
            ASSERT_NE(mkdtemp(pattern), nullptr);
            dir_ = pattern;
        }
        std::string error;
        ASSERT_TRUE(vboard::CreateBoard(dir_ + "/board", patch.dump(), &error, true)) << error;
        ASSERT_TRUE(vboard::UseBoard(dir_ + "/board", &error)) << error;
        Load();
    }

    void Load()
    {
        lib_.handle = dlopen(FWFLASH64_PATH, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(lib_.handle, nullptr) << dlerror();
        lib_.check = reinterpret_cast<decltype(lib_.check)>(lib_.Symbol("VELD_check_bios_image"));
        lib_.update = reinterpret_cast<decltype(lib_.update)>(lib_.Symbol("VELD_update_bios_firmware"));
        lib_.backup = reinterpret_cast<decltype(lib_.backup)>(lib_.Symbol("VELD_get_bios_image"));
        lib_.swVersion = reinterpret_cast<decltype(lib_.swVersion)>(lib_.Symbol("VELD_check_bios_sw_version"));
        lib_.callerId = static_cast<int32_t*>(lib_.Symbol("VELD_caller_id"));
        lib_.blockCount = static_cast<int32_t*>(lib_.Symbol("VELD_block_count"));
        lib_.message = static_cast<char*>(lib_.Symbol("VELD_message"));
        ASSERT_TRUE(lib_.check && lib_.update && lib_.backup && lib_.swVersion && lib_.callerId && lib_.blockCount
                    && lib_.message);
    }

    void Unload()
    {
        if (lib_.handle)
            dlclose(lib_.handle);
        lib_ = {};
    }

    vboard::Board& Board() { return *vboard::CurrentBoard(); }
    vboard::SpiFlash& Flash() { return *Board().Find<vboard::SpiFlash>(); }
    uint8_t Cmos(uint8_t index) { return Board().Find<vboard::Cmos>()->Get(index); }
    std::vector<uint8_t> Installed()
    {
        auto content = Flash().Content();
        return {content.begin(), content.end()};
    }
    void Install(const std::vector<uint8_t>& image) { ASSERT_TRUE(Flash().ReplaceAll(image)); }

    [[nodiscard]] size_t SmiCount(uint8_t command)
    {
        const auto& log = Board().Smi().Log();
        return size_t(std::count_if(log.begin(), log.end(), [&](const vboard::SmiRecord& r) { return r.command == command; }));
    }
    void ClearLogs()
    {
        Board().Smi().ClearLog();
        Board().Find<vboard::PostCodePort>()->ClearCodes();
    }

    // Validation run, then the update run, as a host does.
    std::pair<uint32_t, uint32_t> CheckThenUpdate(std::vector<uint8_t>& capsule, uint32_t flags = 0, uint64_t callback = 0)
    {
        const uint32_t checked = lib_.check(capsule.data(), callback, flags);
        if (checked != 0)
            return {checked, 0xFFFFFFFF};
        return {checked, lib_.update(capsule.data(), callback, flags)};
    }

    std::string dir_;
    Veld lib_;
};

} // namespace fwtest
