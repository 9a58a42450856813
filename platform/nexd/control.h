// Control of the virtual board for tests and tools: which board directory this
// process uses, creating and power-cycling boards, leak counters, board time,
// fault injection, and direct looks at ports and memory. Everything here is
// serialised with the NEXD calls of the process.
//
// The first NEXD call (or any function below that needs a board) opens the
// board chosen by UseBoard, else $VBOARD_DIR, else DefaultBoardDir(); a board
// directory that does not exist yet is created from the built-in default
// description.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/platform.h"
#include "platform/nexd/faults.h"
#include "platform/nexd/flash_writer_lock.h"

namespace vboard {

class Board;

// ---- Board directories ----

// $XDG_STATE_HOME/vboard/default, by default ~/.local/state/vboard/default.
[[nodiscard]] PLATFORM_IMPORT std::string DefaultBoardDir();
// The built-in default board description (JSON text).
[[nodiscard]] PLATFORM_IMPORT std::string DefaultDescriptionJson();
// Selects the board directory of this process and opens it, creating it from
// the default description when missing. Closes a board opened before. An
// empty dir goes back to $VBOARD_DIR or the default directory.
PLATFORM_IMPORT bool UseBoard(const std::string& dir, std::string* error);
// The board directory a tool works on: dir when given, else $VBOARD_DIR,
// else DefaultBoardDir(); absolute.
[[nodiscard]] PLATFORM_IMPORT std::string ToolBoardDir(const std::string& dir);
// UseBoard for the tools: only `vboard create` makes a board, so a directory
// that holds none is refused with a message naming it, except the default
// directory, which is made on first use.
PLATFORM_IMPORT bool UseExistingBoard(const std::string& dir, std::string* error);
// The directory of the open board; empty when none is open.
[[nodiscard]] PLATFORM_IMPORT std::string CurrentBoardDir();
// Creates a board directory from a description (a merge patch over the
// default; empty = the default). Refuses a directory that holds a board
// unless overwrite (which replaces the whole board: description, registers
// and stores), and refuses a non-empty directory that is not a board. The
// description is checked by opening the new board.
PLATFORM_IMPORT bool CreateBoard(const std::string& dir, const std::string& descriptionJson, std::string* error,
    bool overwrite = false);
// Restores every store of an existing board directory that is missing or
// fails its check to factory state (a damaged board.json becomes the default
// board); *repaired lists each store written anew, with what was wrong.
PLATFORM_IMPORT bool RepairBoard(const std::string& dir, std::vector<std::string>* repaired, std::string* error);
// A power cycle of the open board: registers and board time back to power-on
// values, board memory rebuilt, non-volatile stores kept. One that would apply
// a staged capsule takes the flash writer lock, and fails while another
// process holds it.
PLATFORM_IMPORT bool ResetBoard(std::string* error);
// Closes the open board; the next call opens the selected directory again
// (a reopen, as a new process would see it). A board with open mappings
// stays in memory so their pointers remain valid.
PLATFORM_IMPORT void CloseBoard();

// The open board (opened when needed), for tests and tools that reach its
// devices: board->Find<Cmos>(), board->Memory(), ... Null when it cannot be
// opened. Hold LockBoard() while using it from more than one thread.
[[nodiscard]] PLATFORM_IMPORT Board* CurrentBoard(std::string* error = nullptr);
[[nodiscard]] PLATFORM_IMPORT std::unique_lock<std::recursive_mutex> LockBoard();
// What `vboard show --json` prints.
[[nodiscard]] PLATFORM_IMPORT std::string BoardStatusJson();

// ---- Leak counters ----

[[nodiscard]] PLATFORM_IMPORT size_t OpenMappingCount();
[[nodiscard]] PLATFORM_IMPORT size_t OpenAllocationCount();

// ---- Board time ----

[[nodiscard]] PLATFORM_IMPORT uint64_t BoardTimeMs();
// Power cycles of the open board since it was created: what a host that
// keeps a record of the hardware's volatile state checks it against.
[[nodiscard]] PLATFORM_IMPORT uint32_t PowerCycleCount();
PLATFORM_IMPORT void AdvanceBoardTime(uint64_t ms);

// ---- Fault injection (this process; ClearFaults goes back to the description's) ----

PLATFORM_IMPORT void SetFirmwareTableMode(FirmwareTableMode mode);
PLATFORM_IMPORT void SetRsdpPresent(bool present);
// Mappings that touch [base, base + size) fail.
PLATFORM_IMPORT void AddMapFault(uint64_t base, uint64_t size);
// AllocatePhysMemory fails after count more buffers; nullopt: never.
PLATFORM_IMPORT void SetAllocationFailAfter(std::optional<uint64_t> count);
// A device fault of faults.def by name (JSON value; "null" removes it).
// False, with the reason on stderr, for a name that is not one (or a value
// that is not JSON).
PLATFORM_IMPORT bool SetFault(const std::string& name, const std::string& valueJson);
PLATFORM_IMPORT void ClearFaults();

// ---- Direct looks (no mapping, no faults, no device hooks) ----

PLATFORM_IMPORT bool ReadPhys(uint64_t physical, void* out, size_t length);
PLATFORM_IMPORT bool WritePhys(uint64_t physical, const void* in, size_t length);
[[nodiscard]] PLATFORM_IMPORT uint32_t ReadPort(uint16_t port, unsigned size);
PLATFORM_IMPORT void WritePort(uint16_t port, uint32_t value, unsigned size);
// POST codes this process wrote since the board was opened, in order.
[[nodiscard]] PLATFORM_IMPORT std::vector<uint8_t> PostCodes();

} // namespace vboard
