// The port I/O bus: devices claim port windows; an access is handed to the
// device owning its first port, with the offset relative to the window.
// Accesses of 1, 2 or 4 bytes; one that runs past the end of a window is split
// into bytes, each going to whoever owns that port. Ports nobody claims read
// as all ones and ignore writes (an open bus).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "common/platform.h"

namespace vboard {

struct PortOps {
    std::function<uint32_t(uint16_t offset, unsigned size)> read;
    std::function<void(uint16_t offset, uint32_t value, unsigned size)> write;

    // Ops for a device that works in bytes: wider accesses become byte
    // accesses at ascending offsets, little-endian.
    static PortOps Bytes(std::function<uint8_t(uint16_t offset)> read, std::function<void(uint16_t offset, uint8_t value)> write);
};

class Hold;

struct PortWindow {
    std::string name;
    uint16_t base;
    uint16_t size;
    PortOps ops;
    Hold* hold = nullptr; // the device's cross-process hold, if it has one
};

class PLATFORM_IMPORT PortBus {
public:
    PortBus();
    // Throws when the window overlaps another. hold: the state another agent
    // may own (see hold.h), or null.
    void Claim(const std::string& name, uint16_t base, uint16_t size, PortOps ops, Hold* hold = nullptr);

    [[nodiscard]] uint32_t Read(uint16_t port, unsigned size);
    void Write(uint16_t port, uint32_t value, unsigned size);

    [[nodiscard]] const std::vector<PortWindow>& Windows() const { return windows_; }
    [[nodiscard]] const PortWindow* Owner(uint16_t port) const;
    // Accesses of ports nobody claims, for tests that look for strays.
    [[nodiscard]] uint64_t OpenBusAccesses() const { return openBus_; }

private:
    std::vector<PortWindow> windows_;
    std::vector<uint16_t> owner_; // port -> window index + 1, 0 = nobody
    uint64_t openBus_ = 0;
};

[[nodiscard]] inline uint32_t SizeMask(unsigned size) { return size >= 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

} // namespace vboard
