// The page's files, built into the program (embed.cmake writes their table).
#pragma once

#include <span>
#include <string_view>

namespace boardctl::console {

struct Asset {
    std::string_view path; // "/app.js"
    std::string_view type; // "text/javascript"
    std::string_view body;
};

[[nodiscard]] std::span<const Asset> Assets();
// The body of "/".
[[nodiscard]] std::string_view PageHtml();

} // namespace boardctl::console
