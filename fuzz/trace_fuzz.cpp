// FormatTrace with a fuzzed format and arguments. The input is the format up
// to its first zero byte, then eight 32-bit numbers, then the texts of the
// "%s" arguments, each ended by a zero byte (a missing text is a null
// pointer). The arguments are passed with the types the format's conversions
// take, so that every va_arg the formatter makes matches what was passed.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/standin/standin.h"
#include "plugin/core/trace.h"

namespace {

constexpr unsigned kMaxArgs = 8;

struct Arg {
    bool text;
    uint32_t number;
    const char* pointer;
};

// The conversions of the format as the formatter reads them: whether each
// takes an argument, and which kind. Returns the length of the format that
// takes at most kMaxArgs arguments.
size_t ScanFormat(const std::string& format, bool isText[kMaxArgs], unsigned* count)
{
    *count = 0;
    for (size_t i = 0; i < format.size(); ++i) {
        if (format[i] != '%')
            continue;
        size_t p = i + 1;
        while (p < format.size() && format[p] == '0')
            ++p;
        while (p < format.size() && format[p] >= '1' && format[p] <= '9')
            ++p;
        if (p >= format.size())
            return format.size();
        char const c = format[p];
        if (c == 'x' || c == 'X' || c == 'd' || c == 'u' || c == 'c' || c == 's') {
            if (*count == kMaxArgs)
                return i; // cut before the conversion that has no argument
            isText[(*count)++] = c == 's';
        }
        i = p;
    }
    return format.size();
}

// Calls FormatTrace with the arguments args[n...] appended to passed.
template <unsigned N, class... Passed>
const char* Call(const char* format, const Arg* args, unsigned count, Passed... passed)
{
    if constexpr (N == kMaxArgs) {
        return FormatTrace(format, passed...);
    } else {
        if (N == count)
            return FormatTrace(format, passed...);
        if (args[N].text)
            return Call<N + 1>(format, args, count, passed..., args[N].pointer);
        return Call<N + 1>(format, args, count, passed..., args[N].number);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    size_t const formatLength = end ? size_t(end - data) : size;
    std::string format(reinterpret_cast<const char*>(data), formatLength);
    fuzz::Reader rest(data + formatLength + (end ? 1 : 0), size - formatLength - (end ? 1 : 0));

    bool isText[kMaxArgs] = {};
    unsigned count = 0;
    format.resize(ScanFormat(format, isText, &count));

    uint32_t numbers[kMaxArgs];
    for (uint32_t& n : numbers)
        n = rest.U32();
    std::vector<uint8_t> pool = rest.Bytes(rest.Left());
    std::vector<std::string> texts;
    for (size_t at = 0; at < pool.size();) {
        auto* stop = static_cast<const uint8_t*>(std::memchr(pool.data() + at, 0, pool.size() - at));
        size_t const n = stop ? size_t(stop - (pool.data() + at)) : pool.size() - at;
        texts.emplace_back(reinterpret_cast<const char*>(pool.data() + at), n);
        at += n + 1;
    }

    Arg args[kMaxArgs] = {};
    unsigned nextText = 0;
    for (unsigned i = 0; i < count; ++i) {
        args[i].text = isText[i];
        args[i].number = numbers[i];
        args[i].pointer = nextText < texts.size() ? texts[nextText++].c_str() : nullptr;
    }

    const char* out = Call<0>(format.c_str(), args, count);
    // The text always fits the 128-byte buffer with its terminator.
    if (std::strlen(out) > 127)
        __builtin_trap();
    const char* null = FormatTrace(nullptr);
    if (std::strcmp(null, "Null") != 0)
        __builtin_trap();
    return 0;
}
