// Writing VELD_message: the text and its terminator go to the start of the
// field; the bytes behind the terminator keep what they held.
#pragma once

#include <stdint.h>

namespace fwupdate {

void SetMessage(const char* text);
// "<head><count><tail>", the count in decimal.
void SetMessageWithCount(const char* head, uint32_t count, const char* tail);

} // namespace fwupdate
