// Host side of the kernel32 stand-in: the debugger output that
// OutputDebugStringA writes, kept for the host to read back.
#pragma once

#include <string>
#include <vector>

#include "common/platform.h"

namespace kernel32 {

// The texts passed to OutputDebugStringA since the last clear, one entry per
// call; the newest 65536 when there were more.
[[nodiscard]] PLATFORM_IMPORT std::vector<std::string> DebugOutput();
PLATFORM_IMPORT void ClearDebugOutput();
// Also copy each text to stderr as it arrives (off by default).
PLATFORM_IMPORT void EchoDebugOutputToStderr(bool on);
// OutputDebugStringA's work, inside each kernel32 library.
void AppendDebugOutput(const char* text);

} // namespace kernel32
