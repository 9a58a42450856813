// The exit codes of fwflash and vboard, the same for every command. A run
// that a deferred signal ended exits with 128 + the signal's number.
#pragma once

namespace flashtools {

enum Exit : int {
    kOk = 0,
    kRefused = 1,        // the library or the board refused, or a command failed
    kBadInput = 2,       // usage, or a file or value that does not fit; nothing was written
    kNoBoard = 3,        // the board or the library could not be set up
    kFlashBusy = 4,      // another process is writing the board's flash
    kInterrupted = 5,    // an interrupted update was found (info, check)
    kVerifyFailed = 6,   // the flash could not be read back, or differs from the capsule
    kSignalBase = 128,   // + the signal received during the write phase
};

// The table as --help and the README show it.
inline constexpr char kExitCodeTable[] =
    "Exit codes:\n"
    "  0  success (also: an identical capsule, nothing to do)\n"
    "  1  the library or the board refused\n"
    "  2  bad input (usage, a file that is not a capsule, an existing output file)\n"
    "  3  no board or no library\n"
    "  4  flash busy: another process is writing the board's flash\n"
    "  5  interrupted update found (info, check): update with the capsule to complete it\n"
    "  6  verification failed: the flash could not be read back, or differs\n"
    "  128+N  the update ran to its end, then exited for signal N received meanwhile\n";

} // namespace flashtools
