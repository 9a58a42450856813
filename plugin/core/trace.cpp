/*
 * Turns a format and its arguments into text in one static buffer and can pass it on to the
 * debugger output. FormatTrace and Trace only wrap their arguments in a va_list; FormatTraceV does
 * the parsing and sends each output character through Put, which holds the length limit. The
 * buffer and its fill count are shared by all calls.
 */
#include "plugin/core/trace.h"

#include <stdint.h>

#include "common/platform.h"

namespace {

constexpr uint32_t kTraceBufferSize = 128;
constexpr uint32_t kMaxWidth = kTraceBufferSize; // any wider pads past the end anyway

constinit char g_traceBuffer[kTraceBufferSize] = {};
constinit uint32_t g_traceFill = 0;
constinit const char kNullText[] = "Null";

void Put(char c)
{
    // Text beyond 127 characters is cut off.
    if (g_traceFill < kTraceBufferSize - 1)
        g_traceBuffer[g_traceFill++] = c;
}

void PutText(const char* text)
{
    while (*text)
        Put(*text++);
}

void PutNumber(uint32_t magnitude, uint32_t base, uint32_t width, bool zeroFill)
{
    // Ten digits hold the largest 32-bit value in base 10, 4294967295; a base below 10 would need
    // more room.
    char digits[10];
    uint32_t count = 0;
    do {
        digits[count++] = "0123456789ABCDEF"[magnitude % base];
        magnitude /= base;
    } while (magnitude != 0);
    // The digits were collected lowest first, so the padding goes out before they are written in
    // reverse: 26 in base 16 with width 4 and zero fill collects "A", "1" and prints "001A".
    for (uint32_t i = count; i < width; ++i)
        Put(zeroFill ? '0' : ' ');
    while (count > 0)
        Put(digits[--count]);
}

} // namespace

const char* FormatTraceV(const char* format, va_list args)
{
    if (!format)
        return kNullText;

    g_traceFill = 0;
    for (const char* p = format; *p; ++p) {
        if (*p == '\n') {
            Put('\r');
            Put('\n');
            continue;
        }
        // Dropped so that "\r\n" in a format does not come out as "\r\r\n".
        if (*p == '\r')
            continue;
        if (*p != '%') {
            Put(*p);
            continue;
        }

        bool zeroFill = false;
        uint32_t width = 0;
        ++p;
        while (*p == '0') {
            zeroFill = true;
            ++p;
        }
        // Only "1" to "9" continue the width: a "0" after its first digit is
        // taken as the conversion character.
        while (*p >= '1' && *p <= '9') {
            width = width * 10 + static_cast<uint32_t>(*p - '0');
            // Clamping after each digit keeps the next multiplication from overflowing, however
            // long the run of digits.
            if (width > kMaxWidth)
                width = kMaxWidth;
            ++p;
        }

        switch (*p) {
        case 'x':
        case 'X':
            PutNumber(va_arg(args, uint32_t), 16, width, zeroFill);
            break;
        case 'd': {
            int32_t const value = va_arg(args, int32_t);
            uint32_t magnitude = static_cast<uint32_t>(value);
            if (value < 0) {
                // The sign goes before the padding and does not count towards the width.
                Put('-');
                // Unsigned negation also works for -2147483648, whose magnitude does not fit in an
                // int32_t.
                magnitude = 0u - magnitude;
            }
            PutNumber(magnitude, 10, width, zeroFill);
            break;
        }
        case 'u':
            PutNumber(va_arg(args, uint32_t), 10, width, zeroFill);
            break;
        case 'c':
            Put(static_cast<char>(va_arg(args, uint32_t) & 0xFFu));
            break;
        case 's': {
            const char* text = va_arg(args, const char*);
            PutText(text ? text : kNullText);
            break;
        }
        case '%':
            Put('%');
            break;
        // Stepping back lets the loop's own ++p land on the terminator instead of beyond it.
        case '\0':
            // The format ends inside a conversion: so does the text.
            --p;
            break;
        default:
            // An unknown conversion writes nothing and takes no argument.
            break;
        }
    }
    // Put stops at a fill of 127, so this index is within the buffer.
    g_traceBuffer[g_traceFill] = '\0';
    return g_traceBuffer;
}

const char* FormatTrace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    const char* text = FormatTraceV(format, args);
    va_end(args);
    return text;
}

void Trace(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    OutputDebugStringA(FormatTraceV(format, args));
    va_end(args);
}
