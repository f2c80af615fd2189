#pragma once
// Ownership and console capture for the media object tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "os/StandardOutput.h"
#include "support/Releaser.h"

namespace Pelvane {
namespace Ortolan {
namespace test {

// The media objects are destroyed only through Release().
using ReleaseDeleter = ::testhost::Releaser;

template <typename T>
using Owned = std::unique_ptr<T, ReleaseDeleter>;

template <typename T>
Owned<T> Make() {
  return Owned<T>(new T());
}

// Everything fn writes to standard output.
template <typename Fn>
std::string CapturedStdout(Fn&& fn) {
  testing::internal::CaptureStdout();
  std::forward<Fn>(fn)();
  // On Windows the module's own writer thread writes the lines.
  EXPECT_TRUE(os::waitStandardOutputWritten(5000));
  return testing::internal::GetCapturedStdout();
}

// A heap copy of exactly the first length bytes, so that the address
// sanitizer catches any read past them.
inline std::unique_ptr<uint8_t[]> ExactCopy(const std::vector<uint8_t>& bytes, size_t length) {
  std::unique_ptr<uint8_t[]> copy(new uint8_t[length]);
  std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length), copy.get());
  return copy;
}

inline constexpr const char kUnSerializeErrorLine[] = "This UnSerialize is error.......\n";
inline constexpr const char kNullDataLine[] = " the pdata pointer is NULL!\n";
inline constexpr const char kBadMainTypeLines[] =
    "ERROR:the maintype of the MediaStream is error!\nThis UnSerialize is error.......\n";
inline constexpr const char kNullFormatLine[] = "the input format pointer is NULL\n";

}  // namespace test
}  // namespace Ortolan
}  // namespace Pelvane
