// Trace output: one line per notable step, formatted by the plug-in's own
// printf-like formatter and sent to the debugger output.
#pragma once

#include <stdarg.h>

// Formats into one static 128-byte buffer (127 characters and the zero) that
// the next call reuses. Each argument takes one 32-bit slot ("%s" a pointer).
// Conversions: %x and %X (upper-case hex), %d, %u, %c, %s, %%; a "0" flag and
// a width of digits 1 to 9 pad numbers. "\n" becomes "\r\n"; "\r" is dropped.
// A null format gives "Null" and leaves the buffer alone.
[[nodiscard]] const char* FormatTrace(const char* format, ...);
[[nodiscard]] const char* FormatTraceV(const char* format, va_list args);

// OutputDebugStringA(FormatTrace(format, ...)).
void Trace(const char* format, ...);
