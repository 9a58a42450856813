// The host's item logic against a small fake plug-in: items with the
// descriptor shapes of the catalogue and callbacks that answer like its classes.
#include "tools/boardctl/host.h"
#include "tools/boardctl/item_ops.h"

#include <array>
#include <cstring>

#include <gtest/gtest.h>

namespace boardctl {
namespace {

// Chooses the branch that FakeGet and FakeSet take for an item, so a new kind of answer needs a
// case in both.
enum class Behaviour {
    Const,      // get answers the value, set STS_NOT_IMPLEMENTED
    Stored,     // get answers the value (with STS_IS_DEFAULT), set stores it
    Silent,     // leaves the status as it found it
    List,       // answers the sub-item table, after asking for a larger buffer once
};

// The first label is blank on purpose: it is shown as "(none)" and can be chosen only by its
// index, "#0".
const char* const kSources[] = { "", "CPU", "GPU" };
const char* const kLevels[] = { "Level 1", "Level 2", "Level 3", "Level 4", "Level 5", "Level 6", "Level 7" };

// A descriptor together with the fake's live state. The callbacks change these objects in place,
// and the tests read the recorded fields straight from g_items.
struct FakeItem {
    ITEM_DESCRIPTOR descriptor;
    Behaviour behaviour;
    int32_t value;
    // What the last set carried, and how many gets came in.
    int32_t setValue;
    uint32_t setFlags;
    int gets;
};

// The adaptive core voltage's three sub-items: offset, target, mode.
constexpr uint32_t kSubItems[] = {
    0, 949, ITEM_FLAG_RUNTIME, 0, 0xFFFC19, 1, 1999,
    1, 1000, ITEM_FLAG_RUNTIME, 750, 250, 1, 1671,
    2, 1, ITEM_FLAG_RUNTIME, 0, 0, 1, 2,
    0xFFFFFFFF,
};

// clang-format off
FakeItem g_items[] = {
    { { 0x000600A0, nullptr, ITEM_FLAG_READ_ONLY, 0, 0, 0, 0, nullptr, 0, 0 }, Behaviour::Const, 0, 0, 0, 0 },
    { { 0x00060001, "Item flag", ITEM_FLAG_READ_ONLY, 0, 0, 0, 0, nullptr, 0, 0 }, Behaviour::Const, 0x40, 0, 0, 0 },
    { { 0x03020015, "DRAM Voltage", ITEM_FLAG_RUNTIME, 40, 0xFE0186A0, 500, 161, nullptr, 0, 0 }, Behaviour::Stored, 40, 0, 0, 0 },
    { { 0x06020064, "DRAM Voltage", ITEM_FLAG_MONITOR, 0, 1000, 1, 1001, nullptr, 1000, 2000 }, Behaviour::Const, 1200, 0, 0, 0 },
    { { 0x0E080020, "CPU Load-line Calibration", 0, 0, 0, 1, 7, kLevels, 0, 0 }, Behaviour::Stored, 2, 0, 0, 0 },
    { { 0x0B060001, "System Performance", ITEM_FLAG_RUNTIME, 0, 0, 0, 0, nullptr, 0, 0 }, Behaviour::Silent, 0, 0, 0, 0 },
    { { 0x030D0012, "CPU Core Voltage(Adaptive)", ITEM_FLAG_RUNTIME, 0, 0, 0, 0, nullptr, 0, 0 }, Behaviour::List, 0, 0, 0, 0 },
    { { 0x03010011, "BCLK Frequency", ITEM_FLAG_READ_ONLY, 6000, 0xFF009C40, 10, 49801, nullptr, 0, 0 }, Behaviour::Stored, 6000, 0, 0, 0 },
    { { 0x0B070062, "Package C State Limit", 0, 0, 0, 0, 0, nullptr, 0, 0 }, Behaviour::Stored, 0, 0, 0, 0 },
    { { 0x04080001, "Fan source", 0, 0, 0, 0, 3, kSources, 0, 0 }, Behaviour::Stored, 0, 0, 0, 0 },
};
// clang-format on
constexpr size_t kItemCount = std::size(g_items);

// The callbacks receive only the record and no context, so the item's index is a template argument
// and each item gets functions of its own.
template <size_t N>
void FakeInfo(void* out)
{
    // Copies the struct only. The name and label pointers go on pointing at the static strings
    // above, which outlive every catalogue.
    std::memcpy(out, &g_items[N].descriptor, sizeof(ITEM_DESCRIPTOR));
}

template <size_t N>
void FakeGet(void* record)
{
    auto& item = g_items[N];
    auto* status = static_cast<ITEM_STATUS*>(record);
    // Counts refused calls too, which is how the list test sees that the host asked twice.
    ++item.gets;
    switch (item.behaviour) {
    case Behaviour::Const:
        status->value = item.value;
        status->status = STS_SUCCESS;
        break;
    case Behaviour::Stored:
        status->value = item.value;
        // The default bit depends on the present value: the DRAM rail has it at 40 and loses it
        // once 70 is saved.
        status->status = STS_SUCCESS | (item.value == item.descriptor.defaultValue ? STS_IS_DEFAULT : 0);
        break;
    case Behaviour::Silent:
        // Nothing is written, so the caller finds whatever status it put in the record before the
        // call.
        break;
    case Behaviour::List:
        // On entry dataSize is the room the caller has, and on return the bytes used. The table is
        // only 22 words, 88 bytes, and would fit in 1 KiB; the higher threshold makes the host's
        // retry with a larger buffer run.
        if (status->dataSize < 2 * 1024) {
            status->status = STS_BUFFER_TOO_SMALL;
            break;
        }
        std::memcpy(status->data, kSubItems, sizeof kSubItems);
        status->dataSize = sizeof kSubItems;
        status->status = STS_SUCCESS;
        break;
    }
}

// The words of the last list set, as far as its dataSize said.
std::vector<uint32_t> g_listWords;

template <size_t N>
void FakeSet(void* record)
{
    auto& item = g_items[N];
    auto* status = static_cast<ITEM_STATUS*>(record);
    // Recorded before any branch, so a test can see what was sent even if the set is then refused
    // or not answered.
    item.setValue = status->value;
    item.setFlags = status->setFlags;
    if (item.behaviour == Behaviour::List) {
        // Takes as many words as dataSize covers, so a wrong size from the host shows up as
        // missing or extra words.
        g_listWords.assign(status->data, status->data + status->dataSize / sizeof(uint32_t));
        status->status = STS_SUCCESS;
        return;
    }
    if (item.behaviour == Behaviour::Stored) {
        // Only a set with SET_SAVE changes the value that later gets return. Without it the set
        // still succeeds.
        if (status->setFlags & SET_SAVE)
            item.value = status->value;
        status->status = STS_SUCCESS;
    } else if (item.behaviour != Behaviour::Silent) {
        status->status = STS_NOT_IMPLEMENTED;
    }
}

// Expands to one registration for each index in ascending order, so registration N belongs to
// g_items[N]. The numbers used with At() rely on this.
template <size_t... N>
std::vector<qelma::Registration> Registrations(std::index_sequence<N...>)
{
    return { qelma::Registration { &FakeInfo<N>, &FakeGet<N>, &FakeSet<N> }... };
}

class HostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The callbacks change global items, so every test starts from a saved copy and TearDown
        // puts it back, counters included. That keeps the tests independent of their order.
        saved_ = std::to_array(g_items);
        catalogue_ = Catalogue::FromRegistrations(Registrations(std::make_index_sequence<kItemCount>()));
    }
    void TearDown() override { std::copy(saved_.begin(), saved_.end(), g_items); }

    // Checks the index and throws beyond the end. The reference is into the catalogue and lasts as
    // long as the fixture does.
    const Item& At(size_t i) const { return catalogue_.Items().at(i); }

    std::array<FakeItem, kItemCount> saved_;
    Catalogue catalogue_;
};

TEST_F(HostTest, CatalogueCopiesDescriptorsInRegistrationOrder)
{
    ASSERT_EQ(catalogue_.Items().size(), kItemCount);
    // The first item has a null name and serves as a header. The null becomes an empty optional,
    // and Label() puts "(unnamed)" in its place.
    EXPECT_TRUE(At(0).IsHeader());
    EXPECT_FALSE(At(0).name.has_value());
    EXPECT_EQ(At(0).Label(), "(unnamed)");
    // The word 0xFE0186A0 packs two numbers: the low 24 bits, 0x0186A0, are the first value
    // 100000, and the top byte 0xFE is the signed power of ten, -2. That makes 1000.00 mV.
    EXPECT_EQ(At(2).range.first, 100000);
    EXPECT_EQ(At(2).range.scale, -2);
    EXPECT_EQ(At(4).options, std::vector<std::string>(std::begin(kLevels), std::end(kLevels)));
    // The two "DRAM Voltage" items differ here: the one with the monitor flag is a reading, the
    // other a setting.
    EXPECT_TRUE(At(3).IsReading());
    EXPECT_FALSE(At(2).IsReading());
    EXPECT_TRUE(At(6).IsList());
}

TEST_F(HostTest, FindByIdOrName)
{
    struct Case {
        const char* spec;
        Purpose purpose;
        int index; // -1: not found
        const char* message;
    };
    // Eight hex digits count as an id even without 0x, while the shorter "60001" is taken for a
    // name. Names match whole and in any case; a part such as "dram" finds nothing but earns a
    // suggestion.
    const Case cases[] = {
        { "0x00060001", Purpose::Read, 1, "" },
        { "00060001", Purpose::Read, 1, "" },
        { "0x60001", Purpose::Read, 1, "" },
        { "item FLAG", Purpose::Read, 1, "" },
        { "0x12345678", Purpose::Read, -1, "unknown item 0x12345678" },
        { "60001", Purpose::Read, -1, "unknown item \"60001\"" },
        { "Fast Boot", Purpose::Read, -1, "unknown item \"Fast Boot\"" },
        { "dram", Purpose::Read, -1, "did you mean \"DRAM Voltage\"" },
        // The rail and the monitor reading share a name: a read must say which.
        { "DRAM Voltage", Purpose::Read, -1, "names 2 items (0x03020015, 0x06020064)" },
        // Nor may a write guess: the user names the one meant.
        { "dram voltage", Purpose::Write, -1, "names 2 items" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.spec);
        std::string error;
        const Item* item = catalogue_.Find(c.spec, c.purpose, &error);
        if (c.index < 0) {
            EXPECT_EQ(item, nullptr);
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        } else {
            // Compares addresses: Find returns a pointer into the catalogue and not a copy, so it
            // must not outlive the catalogue.
            EXPECT_EQ(item, &At(static_cast<size_t>(c.index)));
        }
    }
}

// A bare number is a value in the item's units wherever it has a range of
// values; #N is an index; labels as listed; no range: the field's width.
TEST_F(HostTest, ParseSetValue)
{
    struct Case {
        size_t item;
        const char* text;
        int32_t index; // -1: refused (unless message is empty)
        const char* message;
    };
    // Item 2 starts at 1000 mV and steps by 5 mV, so 1.2 V is (1200 - 1000) / 5 = 40. A bare 40
    // means 40 V and is refused. 1.2025 V would be index 40.5, and 1.2000001 V is finer than the
    // 0.01 mV the range counts in. Item 4 has labels and no units, so there a bare 6 is the index
    // of "Level 7".
    const Case cases[] = {
        { 2, "1.2", 40, "" },
        { 2, "1.2V", 40, "" },
        { 2, "1200 mV", 40, "" },
        { 2, "1.800V", 160, "" },
        { 2, "#40", 40, "" },
        { 2, "40", -1, "40.000 V is outside the range 1.000 V .. 1.800 V (or an index #0 .. #160)" },
        { 2, "#161", -1, "index #161 is outside the range of 0x03020015 \"DRAM Voltage\": #0 .. #160" },
        { 2, "#1.5", -1, "is not an index" },
        { 2, "1.2025V", -1, "between two values" },
        { 2, "1.2000001V", -1, "finer than the item's resolution" },
        { 2, "1.2A", -1, "\"A\" is not a unit" },
        { 2, "-1", -1, "outside the range" },
        { 2, "high", -1, "is not a value" },
        { 7, "100", 6000, "" },
        { 7, "100MHz", 6000, "" },
        { 7, "0.1GHz", 6000, "" },
        { 7, "100.005MHz", -1, "between two values" },
        { 4, "level 3", 2, "" },
        { 4, "6", 6, "" },
        { 4, "#6", 6, "" },
        { 4, "Level 9", -1, "\"Level 1\", \"Level 2\"" },
        // No declared range: a number the field can hold, no units.
        { 5, "0xFF", 255, "" },
        { 5, "-2", -2, "" },
        { 5, "1.5", -1, "has no unit" },
        { 8, "255", 255, "" },
        { 8, "256", -1, "256 is outside what 0x0B070062 \"Package C State Limit\" can hold: 0 .. 255" },
        { 8, "-1", -1, "0 .. 255" },
        { 8, "#300", -1, "0 .. 255" },
        // A blank label is not chosen by an empty value, only by its index.
        { 9, "", -1, "give a value" },
        { 9, "gpu", 2, "" },
        { 9, "#0", 0, "" },
        { 6, "1", -1, "list of sub-items" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto index = ParseSetValue(At(c.item), c.text, &error);
        // The sign alone does not mark a refusal, because -2 is a proper value for item 5, which
        // has no range. A refusal also has a message.
        if (c.index < 0 && std::strlen(c.message) > 0) {
            EXPECT_EQ(index, std::nullopt);
            EXPECT_NE(error.find(c.message), std::string::npos) << error;
        } else {
            EXPECT_EQ(index, c.index) << error;
        }
    }
}

TEST_F(HostTest, AcceptedValuesAreWhatSetTakes)
{
    // The 161 values include both ends: 1.000 V plus 160 steps of 0.005 V is 1.800 V.
    EXPECT_EQ(AcceptedValues(At(2)), "1.000 V .. 1.800 V, step 0.005 V (161 values)");
    EXPECT_EQ(AcceptedValues(At(8)), "0 .. 255");
    // This item has neither a range nor known limits to print, although ParseSetValue does take
    // numbers for it.
    EXPECT_EQ(AcceptedValues(At(5)), "-");
    EXPECT_EQ(AcceptedValues(At(9)), "(none) | CPU | GPU");
    EXPECT_EQ(FormatValue(At(9), 0), "(none)");
}

TEST_F(HostTest, FormatValue)
{
    // An item without range or labels shows the plain number with its hex form added; zero stands
    // alone.
    EXPECT_EQ(FormatValue(At(1), 0x40), "64 (0x40)");
    EXPECT_EQ(FormatValue(At(1), 0), "0");
    EXPECT_EQ(FormatValue(At(2), 40), "1.200 V");
    // As an index, 1200 would lie beyond this item's 1001 steps, so the monitor flag must decide
    // before the range is used.
    EXPECT_EQ(FormatValue(At(3), 1200), "1.200 V"); // a reading, not an index
    EXPECT_EQ(FormatValue(At(4), 2), "Level 3");
    // There are seven labels, index 0 to 6. A larger index falls back to the number and must not
    // read past the labels.
    EXPECT_EQ(FormatValue(At(4), 9), "9"); // beyond the labels
    // The range starts at 40000 with a step of 10 and a scale of -1: 40000 + 6000 * 10 = 100000, a
    // tenth of which is 10000 hundredths of a MHz.
    EXPECT_EQ(FormatValue(At(7), 6000), "100.00 MHz");
}

TEST_F(HostTest, GetReportsStatusAndValue)
{
    Answer flag = Get(At(1));
    // Compares the whole status, so this also checks that no default bit was added.
    EXPECT_EQ(flag.status, STS_SUCCESS);
    EXPECT_EQ(flag.value, 0x40);
    EXPECT_FALSE(flag.IsDefault());

    Answer rail = Get(At(2));
    // Ok() has to look past the default bit, which comes along with success here.
    EXPECT_TRUE(rail.Ok());
    EXPECT_TRUE(rail.IsDefault());
    EXPECT_EQ(StatusName(rail.status), "STS_SUCCESS|STS_IS_DEFAULT");

    // An item that does not answer is a failure, named by the sentinel.
    Answer silent = Get(At(5));
    EXPECT_FALSE(silent.Ok());
    // The callback left the status alone, so this name proves that the host fills in a sentinel
    // before each call. Without it a silent item could pass for a success.
    EXPECT_EQ(StatusName(silent.status), "STS_UNSET");
}

TEST_F(HostTest, ListGetGrowsTheBufferAndDecodesSubItems)
{
    Answer answer = Get(At(6));
    ASSERT_TRUE(answer.Ok());
    EXPECT_EQ(g_items[6].gets, 2); // refused 1 KiB, took 2 KiB
    // The data is cut to the 22 words the callback reported and does not keep the whole 2 KiB
    // buffer.
    ASSERT_EQ(answer.data.size(), std::size(kSubItems));
    auto subs = DecodeSubItems(At(6).id, answer.data);
    ASSERT_TRUE(subs.has_value());
    ASSERT_EQ(subs->size(), 3u);
    // Each sub-item takes seven words, and the fifth is its first value as a signed 24-bit number:
    // 0xFFFC19 is -999. With a step of 1, index 949 is then -999 + 949 = -50, and index 1000 of
    // the second is 250 + 1000 = 1250.
    EXPECT_EQ((*subs)[0].range.first, -999);
    EXPECT_EQ((*subs)[0].range.RawAt((*subs)[0].value), -50);
    EXPECT_EQ((*subs)[1].range.RawAt((*subs)[1].value), 1250);
    EXPECT_EQ((*subs)[2].value, 1);
}

TEST(SubItemsTest, NeedWholeEntriesAndTheTerminator)
{
    const uint32_t terminatorOnly[] = { 0xFFFFFFFF };
    // A terminator alone is a valid list with no entries, which is not the same as a list that
    // cannot be decoded.
    EXPECT_EQ(DecodeSubItems(0x030D0012, terminatorOnly)->size(), 0u);
    // One whole entry of seven words and two words of the next. The case after it has a whole
    // entry but no terminator, and both are refused entirely instead of returning the entry that
    // was read.
    const uint32_t cut[] = { 0, 1, 2, 3, 4, 5, 6, 0, 1 };
    EXPECT_EQ(DecodeSubItems(0x030D0012, cut), std::nullopt);
    const uint32_t noEnd[] = { 0, 1, 2, 3, 4, 5, 6 };
    EXPECT_EQ(DecodeSubItems(0x030D0012, noEnd), std::nullopt);
    EXPECT_EQ(DecodeSubItems(0x030D0012, {}), std::nullopt);
}

TEST_F(HostTest, SetPassesIndexAndFlags)
{
    Answer answer = Set(At(2), 70, SET_SAVE | SET_APPLY);
    EXPECT_EQ(answer.status, STS_SUCCESS);
    EXPECT_EQ(g_items[2].setValue, 70);
    EXPECT_EQ(g_items[2].setFlags, SET_SAVE | SET_APPLY);
    // Reads 70 because the flags included SET_SAVE; the fake does not keep a value that is only
    // applied.
    EXPECT_EQ(Get(At(2)).value, 70);

    // The item is flagged read-only, yet the status is the callback's own refusal. Set() passes
    // the call on, so a caller that wants the flag respected has to check it first.
    Answer refused = Set(At(1), 1, SET_SAVE);
    EXPECT_EQ(StatusName(refused.status), "STS_NOT_IMPLEMENTED");
    EXPECT_EQ(StatusName(Set(At(5), 1, 0).status), "STS_UNSET");
}

TEST_F(HostTest, SubItemValuesByKeyOrNameAsIndexOrVoltage)
{
    // In the cases below a bare number is an index, unlike in ParseSetValue, and a unit makes it a
    // voltage. 1200 mV gives 1200 - 250 = 950, and -50 mV gives -50 + 999 = 949. Index 1671 is one
    // past the last. The table holds only numeric keys, so the names offset, target and mode come
    // from the host, and "offset" and "0" count as the same key.
    auto subs = DecodeSubItems(At(6).id, Get(At(6)).data);
    ASSERT_TRUE(subs.has_value());
    // clang-format off
    struct { const char* text; std::vector<std::pair<int32_t, int32_t>> pairs; const char* error; } const cases[] = {
        { "1=1000",                     { { 1, 1000 } },                     nullptr },
        { "target=1200mV, mode=1",      { { 1, 950 }, { 2, 1 } },            nullptr },
        { "0=-50mV,TARGET=1.25V",       { { 0, 949 }, { 1, 1000 } },         nullptr },
        { "offset=0",                   { { 0, 0 } },                        nullptr },
        { "1=1671",                     {},                                  "outside the range" },
        { "1=2V",                       {},                                  "outside the range" },
        { "1=1200.5mV",                 {},                                  "1200.5mV" },
        { "mode=1mV",                   {},                                  "give an index, not a voltage" },
        { "3=1",                        {},                                  "no sub-item \"3\"" },
        { "offset=1,0=2",               {},                                  "given twice" },
        { "1=5MHz",                     {},                                  "not a value" },
        { "1",                          {},                                  "not KEY=VALUE" },
        { "1=5,",                       {},                                  "not KEY=VALUE" },
    };
    // clang-format on
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        auto parsed = ParseSubItemValues(At(6), *subs, c.text, &error);
        if (c.error) {
            EXPECT_FALSE(parsed.has_value());
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            // A refused text has no values to open, so the loop goes on before the dereference
            // below.
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << error;
        std::vector<std::pair<int32_t, int32_t>> got;
        for (auto const& p : *parsed)
            got.emplace_back(p.key, p.index);
        // Compares order as well: the pairs come back as they were written.
        EXPECT_EQ(got, c.pairs);
    }
}

TEST_F(HostTest, ListSetSendsThePairsAndTheTerminatorWithTheirSize)
{
    const SubItemValue pairs[] = { { 1, 950 }, { 2, 1 } };
    EXPECT_TRUE(SetList(At(6), pairs, SET_APPLY).Ok());
    // A list is read as entries of seven words but written as pairs of key and index. Two pairs
    // and the terminator make five words, 20 bytes, and the fake kept just what dataSize covered.
    EXPECT_EQ(g_listWords, (std::vector<uint32_t> { 1, 950, 2, 1, 0xFFFFFFFF }));
    EXPECT_EQ(g_items[6].setFlags, SET_APPLY);
}

TEST(EntryRatiosTest, EntriesBelowTheCoreCountAndRatiosInTheRange)
{
    Item ratio;
    ratio.id = 0x03060013;
    ratio.name = "Performance Core Ratio";
    // The values are 36 + index for 23 steps, so the last index, 22, is ratio 58. A ratio becomes
    // an index by taking off 36: 58 gives 22, 56 gives 20 and 40 gives 4.
    ratio.range = DecodeRange(ratio.id, 36, 1, 23); // ratios 36 .. 58
    Item select;
    select.id = 0x030600F0;
    // This item's count is the number of cores, which limits the entries: 6 allows 0 to 5.
    select.rangeCount = 6;
    Item many = select;
    // The smaller limit wins: with 16 cores the entries still end at 7.
    many.rangeCount = 16; // more cores than the ratio registers have entries

    // Each ratio item has a companion that selects the entry. An item without one gives an empty
    // optional, as the third check shows.
    EXPECT_EQ(EntrySelectOf(0x03060013), 0x030600F0u);
    EXPECT_EQ(EntrySelectOf(0x03060015), 0x030600F5u);
    EXPECT_EQ(EntrySelectOf(0x030600F9), std::nullopt) << "the default ratios take no writes";

    // clang-format off
    struct { const Item* select; const char* text; std::vector<std::pair<int32_t, int32_t>> entries; const char* error; } const cases[] = {
        { &select, "3=58,5=56",   { { 3, 22 }, { 5, 20 } }, nullptr },
        { &select, "0=36",        { { 0, 0 } },             nullptr },
        { &many,   "7=40",        { { 7, 4 } },             nullptr },
        { &select, "6=40",        {},                       "0 .. 5" },
        { &many,   "8=40",        {},                       "0 .. 7" },
        { &select, "-1=40",       {},                       "give a whole number" },
        { &select, "3=59",        {},                       "outside the range" },
        { &select, "3=35",        {},                       "outside the range" },
        { &select, "3=4.0GHz",    {},                       "give a whole ratio" },
        { &select, "3=50,03=51",  {},                       "given twice" },
        { &select, "3=",          {},                       "not KEY=VALUE" },
    };
    // clang-format on
    for (auto const& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        // Keys are compared as numbers and not as text, so "3" and "03" are the same entry and
        // count as given twice.
        auto parsed = ParseEntryRatios(ratio, *c.select, c.text, &error);
        if (c.error) {
            EXPECT_FALSE(parsed.has_value());
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(parsed.has_value()) << error;
        std::vector<std::pair<int32_t, int32_t>> got;
        for (auto const& e : *parsed)
            got.emplace_back(e.entry, e.index);
        EXPECT_EQ(got, c.entries);
    }
}

TEST(StatusTest, NamesAndUnknownCodes)
{
    EXPECT_EQ(StatusName(STS_NOT_SUPPORT), "STS_NOT_SUPPORT");
    EXPECT_EQ(StatusName(STS_BUFFER_TOO_SMALL), "STS_BUFFER_TOO_SMALL");
    // An unknown code is printed as eight hex digits, so it stays readable and is not mistaken for
    // a known name.
    EXPECT_EQ(StatusName(0x1234), "0x00001234");
    EXPECT_TRUE(IsSuccess(STS_SUCCESS | STS_IS_DEFAULT));
    // The default bit is only an addition. Without the success bit it does not make an answer
    // good.
    EXPECT_FALSE(IsSuccess(STS_IS_DEFAULT));
    EXPECT_FALSE(IsSuccess(STS_BUFFER_TOO_SMALL));
    EXPECT_EQ(ShortFlags(ITEM_FLAG_READ_ONLY | ITEM_FLAG_MONITOR), "RO MON");
    // No flags gives a dash, so a column is never left blank.
    EXPECT_EQ(ShortFlags(0), "-");
}

} // namespace
} // namespace boardctl
