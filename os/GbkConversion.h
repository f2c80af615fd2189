#pragma once
// The system's converter of GBK text to UTF-8, driven the way a stream
// converter is: a call converts as much as it can and stops at the first
// byte that begins no GBK character.
//
// A converter is used by one thread at a time; different converters may be
// used at the same time.

#include <cstddef>

namespace os {

// Null when none could be opened.
using GbkConverter = void*;

GbkConverter openGbkConverter();
// No effect on null.
void closeGbkConverter(GbkConverter converter);

// Converts from *in (*inLeft bytes) into *out (*outLeft bytes of room),
// moving all four on. True when the whole input was converted; false when it
// stopped at a byte that starts no complete GBK character (*in points at
// it) or ran out of room. After false, resetGbkConverter() before going on.
bool convertGbk(GbkConverter converter, const char** in, size_t* inLeft, char** out, size_t* outLeft);
void resetGbkConverter(GbkConverter converter);

}  // namespace os
