// What the console asks of the board: the items with their values, a set
// with read-back, the sensor readings, the fan headers and the profiles. The
// interface carries plain values only, so the server and its tests do not
// depend on how boardctl reaches the plug-in. Every call is serialised: the
// plug-in answers one call at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace boardctl::console {

struct BackendOptions {
    std::string boardDir;   // empty: the board's default directory
    std::string pluginPath; // empty: the default plug-in
    bool virtualBoard = true; // board time follows the wall clock when reading sensors
};

struct ItemView {
    std::string id;    // "0x04070010"
    std::string name;  // "(unnamed)" when the descriptor has none
    std::string group; // "0x04"
    std::string groupName;
    std::vector<std::string> flags; // long flag names
    bool readOnly = false;
    bool header = false;
    bool reading = false;
    bool list = false;         // values are KEY=VALUE sub-item lists
    bool fanRequest = false;   // values are the fan-switch requests
    bool ratioEntries = false; // values may be ENTRY=RATIO lists
    bool valueOk = false;
    int64_t index = 0;      // the value the item answered (plain items)
    std::string value;      // as a user reads it, or the failure status
    std::string status;     // "STS_SUCCESS", ...
    std::string range;      // "1.000 V .. 1.800 V, step 0.005 V (161 values)" or "-"
    std::vector<std::string> options;
    std::string defaultValue;
    bool inRange = true; // a value outside the item's range did not take
};

struct SetRequest {
    std::string item;  // id or name, as on the command line
    std::string value; // as typed: label, index, value in units, KEY=VALUE pairs
    bool save = false;
    bool apply = false;
    bool force = false; // write a read-only item anyway
};

enum class SetStatus {
    Done,        // the item took the value
    Unconfirmed, // written; the source cannot confirm it (write-only, or a saved value waiting for power-on)
    NotTaken,    // the set succeeded but the read-back shows another value
    BadInput,    // unknown item, value outside the item's values; nothing was written
    ItemFailed,  // the item answered a failure status
};

struct SetOutcome {
    SetStatus status = SetStatus::BadInput;
    std::string answer;             // the set's status name
    std::string sent;               // the value sent, as a user reads it
    std::optional<std::string> readBack; // the value read back, as a user reads it
    bool took = false;
    std::vector<std::string> messages;
    std::optional<ItemView> item; // the item after the set
};

struct SensorReading {
    std::string id;
    std::string label;
    std::string kind; // "temperature", "fan", "voltage"
    std::string unit;
    bool ok = false;
    double value = 0;
    bool hasLimits = false;
    double low = 0;
    double high = 0;
    bool alarm = false;
};

struct SensorSnapshot {
    uint64_t boardTimeMs = 0;
    std::vector<SensorReading> readings;
};

struct FanView {
    std::string name;        // "CPU", "SYS", "AUX1" ...
    std::string modeItem;    // id of the control-mode item
    std::string mode;        // its value as a user reads it
    std::vector<std::string> modeOptions;
    std::string effective;   // the PWM-DC item's value
    std::vector<std::string> sources; // temperature sources by name
    std::string speedSensor; // id of the fan's speed reading, empty when none
    std::string tempSensor;  // id of the first source's reading, empty when none
    struct Point {
        double temperature;
        double percent;
    };
    std::vector<Point> curve; // the curve points the items give
};

struct ProfileChange {
    std::string id;
    std::string name;
    std::string from;
    std::string to;
    std::string answer; // after a load: the set's status name, empty in a dry run
    bool took = true;
};

struct ProfileOutcome {
    bool ok = false;
    bool dryRun = true;
    std::vector<std::string> problems; // why the profile does not fit; nothing was changed
    std::vector<ProfileChange> changes;
    std::vector<std::string> notInProfile;
    size_t settings = 0;
};

class Backend {
public:
    [[nodiscard]] static std::unique_ptr<Backend> Open(const BackendOptions& options, std::string* error);
    ~Backend();
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    [[nodiscard]] std::string BoardDir() const;
    [[nodiscard]] std::vector<ItemView> ListItems();
    [[nodiscard]] std::optional<ItemView> GetItem(const std::string& spec, std::string* error);
    [[nodiscard]] SetOutcome Set(const SetRequest& request);
    [[nodiscard]] SensorSnapshot Sensors();
    [[nodiscard]] std::vector<FanView> Fans();
    // The board's settings as a profile document (JSON text); nullopt with a
    // message when a setting could not be read.
    [[nodiscard]] std::optional<std::string> SaveProfile(std::string* error);
    // Checks a profile and lists what a load would change; loads it unless dryRun.
    [[nodiscard]] ProfileOutcome LoadProfile(const std::string& text, bool dryRun, bool save, bool apply);

private:
    struct State;
    explicit Backend(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
    std::mutex mutex_;
};

} // namespace boardctl::console
