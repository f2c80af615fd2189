#include "platform/log/GbkToUtf8.h"

#include <cerrno>
#include <cstring>

namespace log_writer {

namespace {

// Idle descriptors kept for reuse; more concurrent writers than this open
// and close their own.
constexpr size_t kMaxIdle = 16;

char* escapeByte(unsigned char byte, char* out) {
  static const char kHex[] = "0123456789abcdef";
  *out++ = '\\';
  *out++ = 'x';
  *out++ = kHex[byte >> 4];
  *out++ = kHex[byte & 0x0f];
  return out;
}

bool isControl(unsigned char byte) { return byte < 0x20 || byte == 0x7f; }

// A byte that can follow a GBK lead byte.
bool isTrail(unsigned char byte) { return byte >= 0x40 && byte != 0x7f && byte != 0xff; }

}  // namespace

// Room for every idle descriptor up front: handing one back never
// allocates, so a record's allocations do not depend on how many other
// threads are writing at the same moment.
GbkToUtf8::GbkToUtf8() : mPinned(os::openGbkConverter()) { mIdle.reserve(kMaxIdle); }

GbkToUtf8::~GbkToUtf8() {
  for (os::GbkConverter converter : mIdle) {
    os::closeGbkConverter(converter);
  }
  if (mPinned != nullptr) os::closeGbkConverter(mPinned);
}

os::GbkConverter GbkToUtf8::acquire() {
  {
    MutexLock lock(mMutex);
    if (!mIdle.empty()) {
      os::GbkConverter converter = mIdle.back();
      mIdle.pop_back();
      return converter;
    }
  }
  return os::openGbkConverter();
}

void GbkToUtf8::release(os::GbkConverter converter) {
  if (converter == nullptr) {
    return;
  }
  {
    MutexLock lock(mMutex);
    if (mIdle.size() < kMaxIdle) {
      mIdle.push_back(converter);  // within the reserved capacity
      return;
    }
  }
  os::closeGbkConverter(converter);
}

size_t GbkToUtf8::convert(std::string_view gbk, char* out) {
  const auto* p = reinterpret_cast<const unsigned char*>(gbk.data());
  const auto* const end = p + gbk.size();
  char* o = out;
  bool leased = false;
  os::GbkConverter converter = nullptr;

  while (p < end) {
    if (*p < 0x80) {
      const unsigned char* plainEnd = p;
      while (plainEnd < end && *plainEnd < 0x80 && !isControl(*plainEnd)) {
        ++plainEnd;
      }
      std::memcpy(o, p, static_cast<size_t>(plainEnd - p));
      o += plainEnd - p;
      p = plainEnd;
      if (p < end && isControl(*p)) {
        o = escapeByte(*p++, o);
      }
      continue;
    }

    // A run of double-byte characters; ASCII never reaches the converter.
    const unsigned char* runEnd = p;
    while (runEnd < end && *runEnd >= 0x80) {
      runEnd += (runEnd + 1 < end && isTrail(runEnd[1])) ? 2 : 1;
    }
    if (!leased) {
      converter = acquire();
      leased = true;
    }
    if (converter == nullptr) {
      for (; p < runEnd; ++p) {
        o = escapeByte(*p, o);
      }
      continue;
    }

    const char* in = reinterpret_cast<const char*>(p);
    size_t inLeft = static_cast<size_t>(runEnd - p);
    size_t outLeft = inLeft * kMaxExpansion;
    while (inLeft > 0) {
      if (os::convertGbk(converter, &in, &inLeft, &o, &outLeft)) {
        break;
      }
      // The byte at `in` starts no GBK character. Running out of room
      // cannot happen within the bound, but is handled the same way.
      o = escapeByte(static_cast<unsigned char>(*in), o);
      outLeft = outLeft >= 4 ? outLeft - 4 : 0;
      ++in;
      --inLeft;
      os::resetGbkConverter(converter);
    }
    p = runEnd;
  }

  if (leased) {
    release(converter);
  }
  return static_cast<size_t>(o - out);
}

std::string GbkToUtf8::convert(std::string_view gbk) {
  std::string out(gbk.size() * kMaxExpansion, '\0');
  out.resize(convert(gbk, out.data()));
  return out;
}

}  // namespace log_writer
