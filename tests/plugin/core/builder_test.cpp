#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/kernel32/trace_sink.h"
#include "platform/qelma/qelma_host.h"
#include "plugin/core/item_builder.h"
#include "plugin/core/item_chains.h"
#include "tests/plugin/items/expected_catalogue.h"

namespace {

// Starts every test with an empty host catalogue and trace sink.
class Builders : public ::testing::Test {
protected:
    void SetUp() override
    {
        qelma::ClearRegistrations();
        kernel32::ClearDebugOutput();
    }

    static ITEM_DESCRIPTOR Info(const qelma::Registration& r)
    {
        ITEM_DESCRIPTOR d = {};
        r.info(&d);
        return d;
    }
    // The value goes in first, so a test can tell an item that writes value from one that leaves
    // it as passed.
    static ITEM_STATUS Get(const qelma::Registration& r, int32_t value = 0)
    {
        ITEM_STATUS s = {};
        s.value = value;
        r.get(&s);
        return s;
    }
    static ITEM_STATUS Set(const qelma::Registration& r, int32_t value, uint32_t setFlags)
    {
        ITEM_STATUS s = {};
        s.value = value;
        s.setFlags = setFlags;
        r.set(&s);
        return s;
    }
};

// What the system items answer; their descriptors are the catalogue's.
using SystemItem = item_testing::SystemItemValue;
constexpr auto& kSystemItems = item_testing::kSystemItemValues;

TEST_F(Builders, SystemChainRegistersSixFixedReadOnlyItems)
{
    RunItemChain(kSystemChain);
    auto const& registered = qelma::Registered();
    ASSERT_EQ(registered.size(), std::size(kSystemItems));

    std::vector<std::string> expectedTrace;
    for (size_t i = 0; i < registered.size(); ++i) {
        SystemItem const& want = kSystemItems[i];
        auto const& r = registered[i];
        SCOPED_TRACE(testing::Message() << std::hex << want.id);

        ITEM_DESCRIPTOR const d = Info(r);
        ASSERT_EQ(d.id, want.id);
        item_testing::ExpectDescriptor(d, *item_testing::CatalogueOfGroup(0x00).at(i));

        // Whatever value held before; never marked as the default.
        ITEM_STATUS const get = Get(r, 0x5A5A);
        EXPECT_EQ(get.status, STS_SUCCESS);
        EXPECT_EQ(get.value, want.value);

        const uint32_t flagSets[] = { 0u, SET_SAVE, SET_APPLY, SET_SAVE | SET_APPLY };
        for (uint32_t flags : flagSets)
            EXPECT_EQ(Set(r, 1, flags).status, STS_NOT_IMPLEMENTED);
        EXPECT_EQ(Get(r).value, want.value);

        char line[64];
        std::snprintf(line, sizeof line, "to initialize item %08X\r\n", want.id);
        expectedTrace.push_back(line);
        std::snprintf(line, sizeof line, "register item %08X\r\n", want.id);
        expectedTrace.push_back(line);
    }
    EXPECT_EQ(kernel32::DebugOutput(), expectedTrace);
}

// A test item in a slot whose group is not built here: it hides itself.
class HiddenItem final : public C_ITEM {
public:
    explicit HiddenItem(const ITEM_DESCRIPTOR& descriptor)
        : C_ITEM(descriptor)
    {
        descriptor_.flags |= ITEM_FLAG_INTERNAL;
    }
    void GetItem(ITEM_STATUS* status) override
    {
        status->value = 42;
        status->status = STS_SUCCESS;
    }
};

// Returns from both operations without a status.
class SilentItem final : public C_ITEM {
public:
    using C_ITEM::C_ITEM;
    void GetItem(ITEM_STATUS*) override { }
    void SetItem(ITEM_STATUS*) override { }
};

constexpr ITEM_DESCRIPTOR kHidden = { .id = 0x10080003, .name = "Fast Boot" };
constexpr ITEM_DESCRIPTOR kSilent = { .id = 0x10080004, .name = "Boot mode afer G3" };

TEST_F(Builders, InternalItemIsBuiltAndUsableButNotRegistered)
{
    RegisteredBuilder<kHidden, HiddenItem>();
    EXPECT_TRUE(qelma::Registered().empty());
    // The item is still traced twice, but the second line names the internal case instead of a
    // registration.
    EXPECT_EQ(kernel32::DebugOutput(),
        (std::vector<std::string> { "to initialize item 10080003\r\n", "register internal item 10080003\r\n" }));

    C_ITEM* item = ItemAt<0x10080003>();
    ASSERT_NE(item, nullptr);
    ITEM_STATUS status = {};
    item->GetItem(&status);
    EXPECT_EQ(status.value, 42);
}

TEST_F(Builders, ItemThatLeavesStatusUnsetIsAnsweredNotSupported)
{
    RegisteredBuilder<kSilent, SilentItem>();
    ASSERT_EQ(qelma::Registered().size(), 1u);
    auto const& r = qelma::Registered()[0];
    // Building has already traced its own lines; they are dropped so that what remains comes from
    // the two operations.
    kernel32::ClearDebugOutput();

    // SilentItem does not touch the record, so this status comes from the callback around it,
    // which also traces one line per operation.
    EXPECT_EQ(Get(r).status, STS_NOT_SUPPORT);
    EXPECT_EQ(Set(r, 1, SET_SAVE).status, STS_NOT_SUPPORT);
    EXPECT_EQ(kernel32::DebugOutput(),
        (std::vector<std::string> { "item 10080004 gave no status\r\n", "item 10080004 gave no status\r\n" }));
}

TEST_F(Builders, PrivateItemCarriesItsIdAloneAndStaysSilent)
{
    // No descriptor is given here: the 3 goes to the item's constructor and comes back as its
    // value below.
    PrivateBuilder<0x0B24FF00, C_CONST_ITEM, 3>();
    EXPECT_TRUE(qelma::Registered().empty());
    EXPECT_TRUE(kernel32::DebugOutput().empty());

    C_ITEM* item = ItemAt<0x0B24FF00>();
    ASSERT_NE(item, nullptr);
    // The record starts dirty, because GetInfo must replace all of it: name, flags, default and
    // range count have to return to zero for the comparison to hold.
    ITEM_DESCRIPTOR d = { .name = "x", .flags = 1, .defaultValue = 1, .rangeCount = 1 };
    item->GetInfo(&d);
    ITEM_DESCRIPTOR const idOnly = { .id = 0x0B24FF00 };
    EXPECT_EQ(std::memcmp(&d, &idOnly, sizeof d), 0);
    ITEM_STATUS status = {};
    item->GetItem(&status);
    EXPECT_EQ(status.value, 3);
}

TEST_F(Builders, AttachBuildsOnlyOnProcessAttach)
{
    // The other reasons go first, since after a process attach the sinks are filled and their
    // emptiness could no longer be checked. AttachRoutine returns 1 either way, so only the sinks
    // show whether anything was built.
    const uint32_t otherReasons[] = { kProcessDetach, kThreadAttach, kThreadDetach, 7u };
    for (uint32_t reason : otherReasons) {
        EXPECT_EQ(AttachRoutine(reason), 1u);
        EXPECT_TRUE(qelma::Registered().empty()) << reason;
        EXPECT_TRUE(kernel32::DebugOutput().empty()) << reason;
    }
    EXPECT_EQ(AttachRoutine(kProcessAttach), 1u);
    ASSERT_FALSE(qelma::Registered().empty());
    EXPECT_EQ(Info(qelma::Registered()[0]).id, 0x000600A0u);
}

} // namespace
