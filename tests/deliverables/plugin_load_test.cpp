// A host program loads the built plug-in through the stand-ins and sees what
// a host sees: the attach trace, the registered callbacks and their answers.
// It has a main of its own, which the plug-in's exports must never reach.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/kernel32/trace_sink.h"
#include "platform/nexd/control.h"
#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_records.h"
#include "tests/plugin/items/expected_catalogue.h"

namespace {

// Raised only at the top of this program's main, so it reads 1 while the tests run. If a plug-in
// export resolved to the host's main instead of the library's own, the count would go to 2.
int g_hostMainRuns = 0;

// What the system items answer; their descriptors are the catalogue's.
using SystemItem = item_testing::SystemItemValue;
constexpr auto& kSystemItems = item_testing::kSystemItemValues;

class LoadedPlugin : public ::testing::Test {
protected:
    // A fresh board of its own (the default description), then the load.
    static void SetUpTestSuite()
    {
        // mkdtemp writes the unique suffix over the X's in place, so it needs a writable buffer,
        // and dir holds the real directory name afterwards.
        std::string dir = (std::filesystem::temp_directory_path() / "plugin_load_test.XXXXXX").string();
        if (!mkdtemp(dir.data())) {
            s_loadError = "no temporary directory";
            return;
        }
        // The board lives one level below the temporary directory, which is why the teardown
        // removes the parent path.
        s_boardDir = dir + "/board";
        if (!vboard::UseBoard(s_boardDir, &s_loadError))
            return;

        // The attach routine runs inside dlopen, so both records must be emptied before it;
        // clearing them afterwards would throw away what the tests look at.
        qelma::ClearRegistrations();
        kernel32::ClearDebugOutput();
        // RTLD_NOW resolves every function import during the load, so a missing one fails here
        // with a dlerror text rather than at its first call. RTLD_LOCAL keeps the plug-in's
        // symbols out of later global lookups.
        s_handle = dlopen(VB_SETUPBRIDGE32_PATH, RTLD_NOW | RTLD_LOCAL);
        if (!s_handle)
            s_loadError = dlerror();
        // Copied straight after the load, so output caused by the tests' own calls cannot mix with
        // the attach trace.
        s_trace = kernel32::DebugOutput();
        s_registered = qelma::Registered();
    }

    // The plug-in stays loaded: nothing of it is ever freed.
    static void TearDownTestSuite()
    {
        vboard::CloseBoard();
        if (!s_boardDir.empty())
            std::filesystem::remove_all(std::filesystem::path(s_boardDir).parent_path());
    }

    // The suite set-up only records why it failed; the assertion here turns that into a failure of
    // each test and keeps its body from using a null handle.
    void SetUp() override { ASSERT_NE(s_handle, nullptr) << s_loadError; }

    static inline std::string s_boardDir;
    static inline void* s_handle = nullptr;
    static inline std::string s_loadError;
    static inline std::vector<std::string> s_trace;
    static inline std::vector<qelma::Registration> s_registered;
};

TEST_F(LoadedPlugin, AttachTracesAndRegistersTheSystemItemsInOrder)
{
    std::vector<std::string> expected;
    for (auto const& item : kSystemItems) {
        char line[64];
        std::snprintf(line, sizeof line, "to initialize item %08X\r\n", item.id);
        expected.push_back(line);
        std::snprintf(line, sizeof line, "register item %08X\r\n", item.id);
        expected.push_back(line);
    }
    // The system items come first; the other groups' items follow them
    // (catalogue_test checks the whole list).
    ASSERT_GE(s_trace.size(), expected.size());
    // Two lines per item, twelve in all, starting with "to initialize item 000600A0". The size
    // check above must come first, or the end iterator would run past the trace.
    EXPECT_EQ(std::vector<std::string>(s_trace.begin(), s_trace.begin() + expected.size()), expected);
    ASSERT_GE(s_registered.size(), std::size(kSystemItems));
}

TEST_F(LoadedPlugin, SystemItemsAnswerTheHostsCallbacks)
{
    ASSERT_GE(s_registered.size(), std::size(kSystemItems));
    for (size_t i = 0; i < std::size(kSystemItems); ++i) {
        auto const& want = kSystemItems[i];
        auto const& r = s_registered[i];
        SCOPED_TRACE(testing::Message() << std::hex << want.id);

        ITEM_DESCRIPTOR d = {};
        r.info(&d);
        ASSERT_EQ(d.id, want.id);
        item_testing::ExpectDescriptor(d, *item_testing::CatalogueOfGroup(0x00).at(i));

        ITEM_STATUS get = {};
        get.value = -77;
        r.get(&get);
        EXPECT_EQ(get.status, STS_SUCCESS);
        EXPECT_EQ(get.value, want.value);

        ITEM_STATUS set = {};
        set.value = 9;
        set.setFlags = SET_SAVE | SET_APPLY;
        r.set(&set);
        EXPECT_EQ(set.status, STS_NOT_IMPLEMENTED);

        ITEM_STATUS again = {};
        r.get(&again);
        EXPECT_EQ(again.value, want.value);
    }
}

TEST_F(LoadedPlugin, ExportsReachTheLibrarysOwnMain)
{
    using Export = void (*)(uint32_t, uint32_t, uint32_t, uint32_t);
    for (const char* name : { "main", "mainA", "mainW" }) {
        auto const entry = reinterpret_cast<Export>(dlsym(s_handle, name));
        ASSERT_NE(entry, nullptr) << name;
        entry(1, 2, 3, 4);
    }
    EXPECT_EQ(g_hostMainRuns, 1) << "an export ran the host program's main";
}

} // namespace

int main(int argc, char** argv)
{
    // Counted before anything else, so that a stray call through an export is recorded even though
    // its arguments are no real argc and argv.
    ++g_hostMainRuns;
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
