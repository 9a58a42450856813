// How boardctl shows items and answers: text for people, JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/boardctl/host.h"

namespace boardctl {

// JSON that keeps its keys in the order written, so "id" leads every item.
using Json = nlohmann::ordered_json;

// An item's description: id, name, flags, default and range in units, labels.
[[nodiscard]] Json ItemJson(const Item& item);
// What a get or set answered: status by name, the value as index and in units,
// and the list of a list-valued item.
[[nodiscard]] Json AnswerJson(const Item& item, const Answer& answer);

// The value column of an answer: the value in units, the status name of a failure.
[[nodiscard]] std::string AnswerText(const Item& item, const Answer& answer);
// The range column: labels of an option list, else the range in units.
[[nodiscard]] std::string RangeText(const Item& item);
// The default column.
[[nodiscard]] std::string DefaultText(const Item& item);

// The whole catalogue as a table with a heading per group; `answers` holds one
// answer per item, in catalogue order.
[[nodiscard]] std::string ListTable(const std::vector<Item>& items, const std::vector<Answer>& answers);

// The lines that `get` prints: the item, its value (or its sub-items) and status.
[[nodiscard]] std::string GetText(const Item& item, const Answer& answer);

// "SET_SAVE|SET_APPLY", or "none".
[[nodiscard]] std::string SetFlagsText(uint32_t setFlags);

} // namespace boardctl
