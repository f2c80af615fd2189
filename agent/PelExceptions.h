#pragma once
// The exceptions of the agent link's UDP sender. Each carries a fixed-size
// message and a code, so that copying one never allocates.
//
// Immutable after construction; copies copy the whole message and the code.

#include <cstdint>
#include <exception>

namespace Pelvane {
namespace Ortolan {

class PelGeneralException : public std::exception {
 public:
  static constexpr uint32_t kMessageCapacity = 1024;

  // A null or empty `message` leaves the message empty; one longer than
  // kMessageCapacity - 1 bytes keeps only its first kMessageCapacity - 1.
  PelGeneralException(const char* message, int32_t code);
  PelGeneralException(const PelGeneralException& other) noexcept;
  PelGeneralException& operator=(const PelGeneralException& other) noexcept;
  ~PelGeneralException() override;

  // The message; valid as long as this object.
  const char* what() const noexcept override;
  // Has no effect; keeps its place among the virtual operations.
  virtual void reserved();

  int32_t code() const { return mCode; }

 private:
  char mMessage[kMessageCapacity];  // always NUL-terminated
  int32_t mCode;
};

// A send that ran out of time.
class PelTimeOutException : public PelGeneralException {
 public:
  PelTimeOutException(const char* message, int32_t code);
};

// Any other failure of a socket call.
class PelSocketException : public PelGeneralException {
 public:
  PelSocketException(const char* message, int32_t code);
};

}  // namespace Ortolan
}  // namespace Pelvane
