// The processor the CPU group's tests count on, whatever the default board
// description holds.
#pragma once

#include <nlohmann/json.hpp>

namespace cpu_testing {

// The processor the tests count on, put under every test's variants: maximum
// non-turbo ratio 36, performance-core turbo ratios 55 55 53 53 53 53 52 52,
// efficient-core ratios 42 42 42 42 40 40 40 40, the core domain up to ratio
// 58 (its settings at 55), the ring up to 50 (MSR 0x620 at 47), the graphics
// domain up to 30 and a part whose graphics go up to ratio 22 without a limit.
inline nlohmann::json TestProcessor()
{
    return nlohmann::json::parse(R"({
        "cpu": {
            "ratios": { "max_non_turbo": 36, "flex_ratio": 0,
                        "pcore_turbo": [55, 55, 53, 53, 53, 53, 52, 52],
                        "ecore_turbo": [42, 42, 42, 42, 40, 40, 40, 40],
                        "ring_max": 47, "ring_min": 8 },
            "overclocking": { "domains": {
                "core": { "max_ratio": 58, "vf": { "max_ratio": 55 } },
                "ring": { "max_ratio": 50, "vf": { "max_ratio": 47 } },
                "gt":   { "max_ratio": 30, "vf": { "max_ratio": 0 } } } }
        },
        "graphics": { "max_ratio": 22, "limit": "0xFF" }
    })");
}

} // namespace cpu_testing
