/*
 * Implements exceptions that carry their text in a fixed array inside the object, together with a
 * code. Copying them therefore allocates nothing, and what() stays valid as long as the object
 * does.
 */
#include "agent/PelExceptions.h"

#include <cstring>

namespace Pelvane {
namespace Ortolan {

PelGeneralException::PelGeneralException(const char* message, int32_t code) : std::exception(), mCode(code) {
  // Zeroing first and copying at most one byte less than the array keeps the text terminated;
  // longer messages are cut, and a null one reads as empty.
  std::memset(mMessage, 0, sizeof(mMessage));
  if (message != nullptr) {
    std::memcpy(mMessage, message, ::strnlen(message, sizeof(mMessage) - 1));
  }
}

PelGeneralException::PelGeneralException(const PelGeneralException& other) noexcept
    : std::exception(other), mCode(other.mCode) {
  std::memcpy(mMessage, other.mMessage, sizeof(mMessage));
}

PelGeneralException& PelGeneralException::operator=(const PelGeneralException& other) noexcept {
  std::exception::operator=(other);
  // Unlike memcpy, memmove allows source and destination to overlap, as they do in
  // self-assignment.
  std::memmove(mMessage, other.mMessage, sizeof(mMessage));
  mCode = other.mCode;
  return *this;
}

PelGeneralException::~PelGeneralException() = default;

const char* PelGeneralException::what() const noexcept { return mMessage; }

void PelGeneralException::reserved() {}

PelTimeOutException::PelTimeOutException(const char* message, int32_t code)
    : PelGeneralException(message, code) {}

PelSocketException::PelSocketException(const char* message, int32_t code)
    : PelGeneralException(message, code) {}

}  // namespace Ortolan
}  // namespace Pelvane
