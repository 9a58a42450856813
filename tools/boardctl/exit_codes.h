// boardctl's exit codes, the same for every command.
#pragma once

namespace boardctl {

enum Exit : int {
    kOk = 0,
    kItemFailed = 1, // an item answered a failure status, or did not take its value
    kBadInput = 2,   // usage, unknown item, a value or file that does not fit; nothing was written
    kNoBoard = 3,    // the board or the plug-in could not be set up
};

} // namespace boardctl
