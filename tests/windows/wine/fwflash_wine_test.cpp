// fwflash64.dll in a 64-bit host under Wine, on a fresh virtual board: a
// validation run and an update run of a capsule, a backup, and the exported
// interface as a host finds it by name.
//
// Wine's GetSystemFirmwareTable answers 0 for ACPI tables, so the library's
// look-up of the firmware's buffer table fails and it works with buffers of
// its own, which the firmware takes as well.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "platform/nexd/devices/spi_flash.h"
#include "platform/nexd/firmware_image.h"
#include "tests/windows/wine/wine_support.h"
#include "tools/winhost/support.h"

namespace {

namespace fw = vboard::firmware;

// A direct-write tool: its update run writes the flash region by region.
constexpr int32_t kDirectCaller = 0x0102;
constexpr uint32_t kFlashSize = 0x01000000;

const std::vector<uint8_t>& DefaultImage()
{
    static const std::vector<uint8_t> image = fw::BuildDefaultImage();
    return image;
}

// The default image with new contents in the regions an update writes.
std::vector<uint8_t> ChangedImage()
{
    auto image = DefaultImage();
    for (const char* name : { "oprom", "dxe", "recovery", "pei" })
        EXPECT_TRUE(fw::ChangeRegion(image, *fw::FindRegion(name), 7)) << name;
    return image;
}

std::vector<uint8_t> RegionOf(std::span<const uint8_t> image, const char* name)
{
    const fw::Region& region = *fw::FindRegion(name);
    return { image.begin() + region.offset, image.begin() + region.offset + region.length };
}

int g_progressCalls = 0;
void __cdecl CountProgress(void*) { ++g_progressCalls; }

// A fresh board and a freshly loaded library (its state starts at zero) for every test.
class FwflashOnWine : public testing::Test {
protected:
    void SetUp() override { MakeBoard("{}"); }

    void TearDown() override
    {
        winhost::CloseLibrary(module_);
        vboard::CloseBoard();
    }

    // NOTE: a board the library has used stays open (its kept buffers are
    // mapped), and Windows deletes no open file: a second board in a test
    // goes into a directory of its own.
    void MakeBoard(const std::string& description, const char* name = "board")
    {
        winhost::CloseLibrary(module_);
        module_ = nullptr;
        vboard::CloseBoard();
        std::string error;
        const std::string board = (dir_.Path() / name).string();
        ASSERT_TRUE(vboard::CreateBoard(board, description, &error, true)) << error;
        ASSERT_TRUE(vboard::UseBoard(board, &error)) << error;
        module_ = winhost::OpenLibrary(winhost::ProgramDir() / "fwflash64.dll", &error);
        ASSERT_NE(module_, nullptr) << error;
        check_ = Function<uint32_t (*)(uint8_t*, uint64_t, uint32_t)>("VELD_check_bios_image");
        update_ = Function<uint32_t (*)(uint8_t*, uint64_t, uint32_t)>("VELD_update_bios_firmware");
        backup_ = Function<uint32_t (*)(uint8_t*, uint32_t*)>("VELD_get_bios_image");
        callerId_ = Variable<int32_t>("VELD_caller_id");
        blockCount_ = Variable<int32_t>("VELD_block_count");
        message_ = Variable<char>("VELD_message");
        ASSERT_TRUE(check_ && update_ && backup_ && callerId_ && blockCount_ && message_);
    }

    template <typename F>
    F Function(const char* name) { return reinterpret_cast<F>(winhost::FindExport(module_, name)); }
    template <typename T>
    T* Variable(const char* name) { return static_cast<T*>(winhost::FindExport(module_, name)); }

    std::vector<uint8_t> Installed()
    {
        auto content = vboard::CurrentBoard()->Find<vboard::SpiFlash>()->Content();
        return { content.begin(), content.end() };
    }
    [[nodiscard]] std::string Message() const { return message_; }

    winetest::ScratchDir dir_ { "fwflash-wine" };
    void* module_ = nullptr;
    uint32_t (*check_)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*update_)(uint8_t*, uint64_t, uint32_t) = nullptr;
    uint32_t (*backup_)(uint8_t*, uint32_t*) = nullptr;
    int32_t* callerId_ = nullptr;
    int32_t* blockCount_ = nullptr;
    char* message_ = nullptr;
};

TEST_F(FwflashOnWine, AValidationRunThenAnUpdateRunWriteTheCapsuleIntoTheFlash)
{
    const auto image = ChangedImage();
    auto capsule = fw::BuildCapsule(image);
    *callerId_ = kDirectCaller;
    g_progressCalls = 0;
    const auto callback = uint64_t(reinterpret_cast<uintptr_t>(&CountProgress));

    ASSERT_EQ(check_(capsule.data(), callback, 0), 0u) << Message();
    EXPECT_EQ(Message(), "Image validation sucessfully completed. ");
    EXPECT_GT(*blockCount_, 0);
    EXPECT_EQ(RegionOf(Installed(), "dxe"), RegionOf(DefaultImage(), "dxe")) << "a validation run writes nothing";

    ASSERT_EQ(update_(capsule.data(), callback, 0), 0u) << Message();
    EXPECT_EQ(Message(), "BIOS update successfully completed. ");
    EXPECT_EQ(*blockCount_, 0);
    EXPECT_GT(g_progressCalls, 0);
    const auto installed = Installed();
    for (const char* name : { "oprom", "dxe", "recovery", "pei" })
        EXPECT_EQ(RegionOf(installed, name), RegionOf(image, name)) << name;
    EXPECT_EQ(RegionOf(installed, "me"), RegionOf(DefaultImage(), "me"));
}

TEST_F(FwflashOnWine, ABackupCopiesTheInstalledImageUnlessSecureFlashForbidsIt)
{
    std::vector<uint8_t> buffer(kFlashSize);
    uint32_t length = kFlashSize;
    EXPECT_EQ(backup_(buffer.data(), &length), 0x80001004u);
    EXPECT_EQ(Message(), "BIOS backup is not supported due to security policy.");

    MakeBoard(R"({"secure_flash": {"enabled": false}})", "board-without-secure-flash");
    length = kFlashSize;
    ASSERT_EQ(backup_(buffer.data(), &length), 0u) << Message();
    EXPECT_EQ(Message(), "Image read successfully completed.");
    EXPECT_EQ(length, kFlashSize);
    EXPECT_TRUE(buffer == Installed());
}

TEST_F(FwflashOnWine, TheExportsCarryTheBuildsIdentityAndRefuseAnUnknownCaller)
{
    EXPECT_STREQ(Variable<char>("VELD_mb"), "KITE-RACING-M410-MAXI-NET-R2");
    EXPECT_STREQ(Variable<char>("VELD_Model_String"), "KITE RACING M410-MAXI NET R2");
    EXPECT_EQ(*Variable<uint32_t>("VELD_flash_size"), kFlashSize);
    EXPECT_EQ(*callerId_, -1);
    EXPECT_EQ(Function<uint32_t (*)()>("VELD_check_bios_sw_version")(), 1u);

    auto capsule = fw::BuildCapsule(DefaultImage());
    std::strcpy(message_, "before");
    EXPECT_EQ(check_(capsule.data(), 0, 0), 0x80000022u);
    EXPECT_EQ(Message(), "before");
}

TEST_F(FwflashOnWine, FwflashExeUpdatesTheFlashFromACapsuleFile)
{
    const auto image = ChangedImage();
    const auto capsule = fw::BuildCapsule(image);
    const auto file = dir_.Path() / "update.cap";
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(capsule.data()), std::streamsize(capsule.size()));
    // The host process opens the board itself.
    winhost::CloseLibrary(module_);
    module_ = nullptr;
    vboard::CloseBoard();

    const auto run = winetest::RunProgram("fwflash.exe", { "--board", dir_.Board(), "update", file.string() });
    ASSERT_EQ(run.exitCode, 0) << run.output;
    EXPECT_NE(run.output.find("VELD_check_bios_image: 0x00000000 Image validation sucessfully completed. "), std::string::npos)
        << run.output;
    EXPECT_NE(run.output.find("VELD_update_bios_firmware: 0x00000000 BIOS update successfully completed. "), std::string::npos)
        << run.output;
    std::string error;
    ASSERT_TRUE(vboard::UseBoard(dir_.Board(), &error)) << error;
    EXPECT_EQ(RegionOf(Installed(), "dxe"), RegionOf(image, "dxe"));
}

} // namespace
