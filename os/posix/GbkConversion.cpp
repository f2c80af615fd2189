/*
 * Keeps an iconv descriptor behind an opaque pointer, with null standing for iconv's own failure
 * value of -1.
 */
#include "os/GbkConversion.h"

#include <iconv.h>

namespace os {

namespace {
const iconv_t kNoDescriptor = reinterpret_cast<iconv_t>(-1);
}  // namespace

GbkConverter openGbkConverter() {
  const iconv_t cd = ::iconv_open("UTF-8", "GBK");
  return cd == kNoDescriptor ? nullptr : static_cast<GbkConverter>(cd);
}

void closeGbkConverter(GbkConverter converter) {
  if (converter != nullptr) ::iconv_close(static_cast<iconv_t>(converter));
}

bool convertGbk(GbkConverter converter, const char** in, size_t* inLeft, char** out, size_t* outLeft) {
  char* from = const_cast<char*>(*in);
  // iconv returns a count of irreversible conversions, so only -1 means it stopped early; it moves
  // the pointers on even then.
  const bool done = ::iconv(static_cast<iconv_t>(converter), &from, inLeft, out, outLeft) != static_cast<size_t>(-1);
  *in = from;
  return done;
}

void resetGbkConverter(GbkConverter converter) {
  ::iconv(static_cast<iconv_t>(converter), nullptr, nullptr, nullptr, nullptr);
}

}  // namespace os
