#include "os/GbkConversion.h"

#include <windows.h>

namespace os {

namespace {

constexpr UINT kGbkCodePage = 936;

// The system's GBK conversion keeps no state between characters: any
// non-null value serves as the converter.
char gConverterTag;

bool isLead(unsigned char byte) { return byte >= 0x81 && byte <= 0xfe; }

}  // namespace

GbkConverter openGbkConverter() { return &gConverterTag; }

void closeGbkConverter(GbkConverter /*converter*/) {}

bool convertGbk(GbkConverter /*converter*/, const char** in, size_t* inLeft, char** out, size_t* outLeft) {
  while (*inLeft > 0) {
    const auto first = static_cast<unsigned char>(**in);
    int width = 1;
    if (first >= 0x80) {
      // Lone high bytes are not GBK, whatever the code page makes of them.
      if (!isLead(first) || *inLeft < 2) return false;
      width = 2;
    }
    wchar_t wide[2];
    const int units = ::MultiByteToWideChar(kGbkCodePage, MB_ERR_INVALID_CHARS, *in, width, wide, 2);
    if (units <= 0) return false;
    char utf8[8];
    const int bytes = ::WideCharToMultiByte(CP_UTF8, 0, wide, units, utf8, sizeof utf8, nullptr, nullptr);
    if (bytes <= 0 || static_cast<size_t>(bytes) > *outLeft) return false;
    for (int i = 0; i < bytes; ++i) (*out)[i] = utf8[i];
    *out += bytes;
    *outLeft -= static_cast<size_t>(bytes);
    *in += width;
    *inLeft -= static_cast<size_t>(width);
  }
  return true;
}

void resetGbkConverter(GbkConverter /*converter*/) {}

}  // namespace os
