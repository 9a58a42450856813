/*
 * Keeps the graphics ratio limit in shared registers and shows it in a device page: Render() draws
 * the page, and Commit() takes over a changed limit byte and redraws, which discards writes to
 * other bytes.
 */
#include "platform/nexd/devices/gt_ratio.h"

#include <cstring>

#include "platform/nexd/description.h"

namespace vboard {

GtRatioRegisters::GtRatioRegisters(Board& board, const nlohmann::json& description)
    : Device(board, "gt_ratio")
    , maxRatio_(static_cast<uint8_t>(ParseU64(description, "max_ratio", 22)))
    , resetLimit_(static_cast<uint8_t>(ParseU64(description, "limit", 0xFF)))
    , regs_(Shared<Registers>())
{
    page_ = board.Memory().AddDevice("gt_ratio", kPage, 4096,
        MemoryOps { [this](uint64_t, uint64_t) { Render(); }, [this](uint64_t, uint64_t) { Commit(); } });
}

void GtRatioRegisters::SetLimit(uint8_t ratio)
{
    if (ratio != regs_.limit)
        regs_.limitWrites++;
    regs_.limit = ratio;
    Render();
}

uint8_t GtRatioRegisters::EffectiveRatio() const { return regs_.limit == 0xFF ? maxRatio_ : regs_.limit; }

void GtRatioRegisters::Render()
{
    std::memset(page_, 0, 4096);
    page_[kLimitOffset] = shownLimit_ = regs_.limit;
    page_[kCapabilityOffset] = maxRatio_;
}

void GtRatioRegisters::Commit()
{
    // Compared with the byte this process last rendered, not with the shared limit. If another
    // process changed the limit meanwhile, an untouched stale byte must not overwrite the new
    // value.
    if (page_[kLimitOffset] != shownLimit_)
        SetLimit(page_[kLimitOffset]);
    Render();
}

void GtRatioRegisters::Reset() { regs_ = Registers { resetLimit_, {}, 0 }; }

void GtRatioRegisters::Populate() { Render(); }

nlohmann::json GtRatioRegisters::Status() const
{
    return { { "limit", regs_.limit }, { "max_ratio", maxRatio_ }, { "effective_ratio", EffectiveRatio() }, { "limit_writes", regs_.limitWrites } };
}

} // namespace vboard
