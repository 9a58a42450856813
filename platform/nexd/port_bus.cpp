/*
 * Keeps a table with one entry per port that leads straight to the window owning it, and passes
 * each access to that window's handlers. Claim fills the table. Read and Write go through Owner
 * and either hand over the whole access or call themselves once per byte, so a split access may
 * reach several windows and count several open-bus hits.
 */
#include "platform/nexd/port_bus.h"

#include <stdexcept>

namespace vboard {

PortOps PortOps::Bytes(std::function<uint8_t(uint16_t)> read, std::function<void(uint16_t, uint8_t)> write)
{
    PortOps ops;
    ops.read = [read](uint16_t offset, unsigned size) {
        uint32_t value = 0;
        // With size 2, bytes 0x34 and 0x12 at ascending offsets give 0x1234.
        for (unsigned i = 0; i < size; ++i)
            value |= uint32_t(read(uint16_t(offset + i))) << (8 * i);
        return value;
    };
    ops.write = [write](uint16_t offset, uint32_t value, unsigned size) {
        for (unsigned i = 0; i < size; ++i)
            write(uint16_t(offset + i), uint8_t(value >> (8 * i)));
    };
    return ops;
}

PortBus::PortBus()
    : owner_(0x10000, 0)
{
}

void PortBus::Claim(const std::string& name, uint16_t base, uint16_t size, PortOps ops, Hold* hold)
{
    if (size == 0 || uint32_t(base) + size > 0x10000)
        throw std::runtime_error("port window " + name + " is empty or runs past 0xFFFF");
    // The whole range is checked before anything is stored, so a refused claim leaves the bus
    // unchanged.
    for (uint32_t p = base; p < uint32_t(base) + size; ++p) {
        if (owner_[p])
            throw std::runtime_error("port window " + name + " overlaps " + windows_[owner_[p] - 1].name);
    }
    windows_.push_back({ name, base, size, std::move(ops), hold });
    // The size after push_back is the new index + 1: the first window marks its ports with 1,
    // which leaves 0 for unclaimed.
    for (uint32_t p = base; p < uint32_t(base) + size; ++p)
        owner_[p] = static_cast<uint16_t>(windows_.size());
}

const PortWindow* PortBus::Owner(uint16_t port) const
{
    // The pointer refers into windows_, so a later Claim may invalidate it.
    return owner_[port] ? &windows_[owner_[port] - 1] : nullptr;
}

uint32_t PortBus::Read(uint16_t port, unsigned size)
{
    const PortWindow* w = Owner(port);
    // For a window at 0x70 of size 2, a 2-byte read at 0x70 fits, while a 4-byte one ends at 0x74,
    // past 0x72, and is split.
    if (w && port + size <= uint32_t(w->base) + w->size)
        return w->ops.read ? w->ops.read(uint16_t(port - w->base), size) & SizeMask(size) : SizeMask(size);
    // The recursion ends here or above, since a single byte in an owned port always fits its
    // window.
    if (!w && size == 1) {
        ++openBus_;
        return 0xFF;
    }
    uint32_t value = 0;
    for (unsigned i = 0; i < size; ++i)
        value |= Read(uint16_t(port + i), 1) << (8 * i);
    return value;
}

void PortBus::Write(uint16_t port, uint32_t value, unsigned size)
{
    const PortWindow* w = Owner(port);
    if (w && port + size <= uint32_t(w->base) + w->size) {
        if (w->ops.write)
            w->ops.write(uint16_t(port - w->base), value & SizeMask(size), size);
        return;
    }
    if (!w && size == 1) {
        ++openBus_;
        return;
    }
    for (unsigned i = 0; i < size; ++i)
        Write(uint16_t(port + i), (value >> (8 * i)) & 0xFF, 1);
}

} // namespace vboard
