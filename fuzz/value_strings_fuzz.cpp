// The value strings users type to boardctl, through the parsers that turn
// them into what is sent: units and values (ParseSetValue and the quantity
// helpers under it), KEY=VALUE pairs, turbo ENTRY=RATIO pairs, sub-item
// pairs of a list item, the fan low-speed request and fan source lists.
//
// The input: a parser selector, an item's id and range (rangeStart,
// rangeStep, rangeCount, options on or off), then the text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/standin/standin.h"
#include "fuzz/tool_items.h"
#include "tools/boardctl/fan_items.h"
#include "tools/boardctl/host.h"
#include "tools/boardctl/item_ops.h"
#include "tools/boardctl/units.h"

using namespace boardctl;

namespace {

const char* const kOptions[] = { "Disabled", "Enabled", "Auto", "", "Level 1", "level 1", "1.2V", "#3" };

Item FuzzedItem(fuzz::Reader& in)
{
    Item item;
    item.id = in.U32();
    item.rangeStart = in.U32();
    item.rangeStep = in.U32();
    item.rangeCount = in.U16();
    const uint8_t options = in.U8();
    item.flags = options & 0x80 ? ITEM_FLAG_MONITOR : 0;
    if (options & 1) {
        for (uint32_t i = 0; i < item.rangeCount && i < 64; ++i)
            item.options.emplace_back(kOptions[(i + options) % std::size(kOptions)]);
        item.rangeCount = static_cast<uint32_t>(item.options.size());
    }
    item.displayMin = static_cast<int16_t>(in.U16());
    item.displayMax = static_cast<int16_t>(in.U16());
    item.range = DecodeRange(item.id, item.rangeStart, item.rangeStep, item.rangeCount);
    return item;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    fuzz::Reader in(data, size);
    const uint8_t selector = in.U8();
    const Item item = FuzzedItem(in);
    const auto rest = in.Bytes(in.Left());
    const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
    std::string error;

    switch (selector % 7) {
    case 0: {
        if (auto index = ParseSetValue(item, text, &error); index && item.range.count && (*index < 0 || uint32_t(*index) >= item.range.count))
            __builtin_trap(); // an index outside the item's range
        (void)FormatValue(item, static_cast<int32_t>(item.rangeCount / 2));
        (void)DescribeRange(item.range);
        break;
    }
    case 1:
        if (auto quantity = ParseQuantity(text)) {
            if (auto exponent = SuffixExponent(item.range.unit, quantity->suffix)) {
                if (auto raw = QuantityToRaw(quantity->number, *exponent, item.range.unit, &error))
                    (void)IndexOfRaw(item.range, *raw, &error);
            }
            (void)FormatRaw(quantity->number.mantissa, item.range.unit, item.range.decimals);
        }
        break;
    case 2:
        (void)SplitPairs(text, &error);
        break;
    case 3: {
        const auto& catalogue = fuzz::ToolCatalogue();
        const Item& select = catalogue.Items()[4];
        if (auto entries = ParseEntryRatios(item, select, text, &error)) {
            for (const auto& e : *entries) {
                if (e.entry < 0 || uint32_t(e.entry) >= kRatioEntries)
                    __builtin_trap();
            }
        }
        break;
    }
    case 4: {
        const auto subs = DecodeSubItems(0x030D0022, fuzz::kSubItems);
        if (!subs)
            __builtin_trap();
        (void)ParseSubItemValues(item, *subs, text, &error);
        break;
    }
    case 5:
        (void)ParseLowSpeedRequest(text, &error);
        break;
    default:
        (void)ParseSourceRequest(fuzz::ToolCatalogue(), text, &error);
        break;
    }
    return 0;
}
