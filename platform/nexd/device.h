// A device of the virtual board. A device claims its port windows, memory
// windows and MSR ranges in its constructor, keeps its registers in a shared
// block (Shared<T>), its non-volatile content in NvStores, and answers
// accesses at offsets relative to its windows.
//
// Life cycle:
//   constructor  claims windows, registers SMI handlers, gets its shared
//                registers and stores
//   Reset()      registers back to power-on values: on a power cycle, and
//                when the board's shared registers are new (a new board)
//   Populate()   fills this process's board memory (RAM content, window
//                backing) at power-on; runs in every process that opens the
//                board, after every device was built and reset
#pragma once

#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "common/platform.h"

namespace vboard {

class Board;

class PLATFORM_IMPORT Device {
public:
    Device(Board& board, std::string name);
    virtual ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    [[nodiscard]] const std::string& Name() const { return name_; }

    virtual void Reset() { }
    virtual void Populate() { }
    // What `vboard show` prints about the device.
    [[nodiscard]] virtual nlohmann::json Status() const { return nlohmann::json::object(); }

    // Set when one of the device's shared blocks was created by this process.
    [[nodiscard]] bool NeedsReset() const { return needsReset_; }
    void ClearNeedsReset() { needsReset_ = false; }

protected:
    // The device's register block in the shared page, named after the device
    // (plus suffix). T must be a plain struct of fixed-width fields so that
    // 32- and 64-bit processes agree on its layout.
    template <typename T>
    T& Shared(const std::string& suffix = "")
    {
        static_assert(std::is_trivially_copyable_v<T> && std::is_standard_layout_v<T>);
        return *static_cast<T*>(SharedBlock(suffix, sizeof(T)));
    }

    Board& board_;

private:
    void* SharedBlock(const std::string& suffix, size_t size);
    std::string name_;
    bool needsReset_ = false;
};

} // namespace vboard
