// The board this process works on, and the guard every NEXD call and control
// function passes through.
#pragma once

#include <cstdio>
#include <exception>
#include <mutex>

#include "platform/nexd/board.h"
#include "platform/nexd/control.h"

namespace vboard {

// Runs f(board) with the process's board open and caught up; fallback when
// the board cannot be opened or f throws (reported on stderr: a NEXD caller
// has no way to see an exception).
template <typename R, typename F>
R WithBoard(R fallback, F&& f)
{
    auto lock = LockBoard();
    std::string error;
    Board* board = CurrentBoard(&error);
    if (!board)
        return fallback;
    try {
        board->Enter();
        return f(*board);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vboard: %s\n", e.what());
        return fallback;
    }
}

} // namespace vboard
