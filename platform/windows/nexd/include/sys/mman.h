// Memory mappings, from the Win32 POSIX layer of the virtual board.
#pragma once

#include "platform/windows/nexd/posix.h"
