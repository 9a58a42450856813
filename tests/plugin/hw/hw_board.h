// A board of its own for each access-layer test, and the board's devices as
// the tests look at them. The plug-in's code is built without RTTI, and so
// are these tests: devices are found by name.
#pragma once

#include <string>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"
#include "tests/platform/nexd/board_fixture.h"
#include "tests/platform/nexd/board_variants.h"

namespace hw_testing {

class HwBoard : public vboard::testing::TempBoard {
protected:
    void SetUp() override
    {
        TempBoard::SetUp();
        board_ = &MakeBoard(Patch());
    }

    // The description patch of the test's board; the default board unless overridden.
    [[nodiscard]] virtual std::string Patch() const { return ""; }

    template <class T>
    [[nodiscard]] T& Device(const char* name) const
    {
        auto* device = static_cast<T*>(board_->FindDevice(name));
        if (!device)
            throw std::runtime_error(std::string("no device ") + name);
        return *device;
    }

    [[nodiscard]] vboard::Board& Board() const { return *board_; }

private:
    vboard::Board* board_ = nullptr;
};

} // namespace hw_testing
