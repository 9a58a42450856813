// The fan-control items whose values are not plain indexes: the low-speed
// switches take a two-byte request (switch, mode) and report the sensed
// mode; "VENTO Multi Source Switch" keeps a list of temperature sources per
// fan. boardctl reads and writes them by name:
//
//   boardctl set "SYS Fan Low Speed Control Switch" pwm        (switch off, PWM lines)
//   boardctl set "SYS Fan Low Speed Control Switch" on
//   boardctl set "VENTO Multi Source Switch" "AUX1: CPU Package, GPU Temperature"
//   boardctl get "VENTO Multi Source Switch"                   (every fan's list)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tools/boardctl/host.h"
#include "tools/boardctl/render.h"

namespace boardctl {

[[nodiscard]] bool IsLowSpeedSwitch(uint32_t id);
[[nodiscard]] bool IsMultiSourceSwitch(uint32_t id);
// Items whose set takes a request that ParseSetValue does not read.
[[nodiscard]] inline bool TakesFanRequest(uint32_t id) { return IsLowSpeedSwitch(id) || IsMultiSourceSwitch(id); }

// "on", "off", "pwm", "dc", "off pwm", "off,dc", "on", or two numbers "0 2":
// the switch byte and the mode byte. A mode alone means switch off.
[[nodiscard]] std::optional<std::vector<uint8_t>> ParseLowSpeedRequest(std::string_view text, std::string* error);

// "FAN: SOURCE, SOURCE ...": FAN by its item name ("CPU", "SYS", "AUX1",
// "AUX2", "AUX3", the fan index's names) or index (0-15); each SOURCE a
// temperature item's name or an item id. The words sent: fan, sources, -1.
[[nodiscard]] std::optional<std::vector<int32_t>> ParseSourceRequest(const Catalogue& catalogue, std::string_view text,
    std::string* error);

// The name of a fan index ("SYS"), empty for indexes without one.
[[nodiscard]] std::string_view FanIndexName(uint32_t index);
// The header of a fan index as the fan speed readings name it ("Chassis Fan
// 1"), empty for indexes without a header; indexes 0 .. FanHeaderCount()-1
// have one.
[[nodiscard]] std::string_view FanHeaderName(uint32_t index);
[[nodiscard]] uint32_t FanHeaderCount();
// "SYS (fan 1)", "fan 9".
[[nodiscard]] std::string FanLabel(uint32_t fan);
// A source list as a user reads it ("CPU, MotherBoard"; "none").
[[nodiscard]] std::string SourcesText(const Catalogue& catalogue, const std::vector<uint32_t>& sources);
// The sources as {id, name} objects.
[[nodiscard]] Json SourcesJson(const Catalogue& catalogue, const std::vector<uint32_t>& sources);
// What a source list for the fan does not do (fan 0 keeps none; a fan
// without a header keeps it in the loaded plug-in only); empty when the list
// reaches the chip.
[[nodiscard]] std::string SourceListWarning(uint32_t fan);
// The mode a low-speed switch request programs (0 DC, 1 PWM), if any: only a
// request with the switch off drives the header's lines.
[[nodiscard]] std::optional<int32_t> RequestedMode(const std::vector<uint8_t>& request);
// "PWM", "DC", "unknown".
[[nodiscard]] const char* ModeName(int32_t mode);
// A source id as a user reads it: the item's name, else its id.
[[nodiscard]] std::string SourceName(const Catalogue& catalogue, int32_t id);

// Writes the request through the set callback (setFlags are not looked at
// by these items).
[[nodiscard]] Answer SetRequest(const Item& item, const void* data, uint32_t dataSize);

// One fan's list as the item answers it.
struct FanSources {
    uint32_t fan;
    Answer answer; // data: the sources, without the -1
};
// Every fan index's list (0-15).
[[nodiscard]] std::vector<FanSources> GetAllSources(const Item& item);

// boardctl's record of the source lists it gave the fans with a header, in
// the board directory (boardctl-fan-sources.json). The plug-in keeps its
// lists only while it is loaded, and the chip keeps what was programmed
// until the next power cycle: a record made before the board's last power
// cycle is no longer what the chip runs and is not shown. Hardware sessions
// keep none.
struct SourceRecord {
    std::vector<std::vector<uint32_t>> fans; // by fan index; empty: none recorded
    std::string problem; // why a record file was not taken, if it was not
    bool kept = false;   // whether this session keeps a record at all
};
[[nodiscard]] SourceRecord RecordedSources(const Session& session);
// Records the list set for a fan with a header; false, with the reason, when
// the record could not be written (the set itself stands).
bool RecordSources(const Session& session, uint32_t fan, const std::vector<uint32_t>& sources, std::string* error);

// The `get` of these items; exit codes as boardctl's. Their set is
// SetFanRequest (item_ops.h).
[[nodiscard]] int RunFanItemGet(const Session& session, const Item& item, bool json);

} // namespace boardctl
