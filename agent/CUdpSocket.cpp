/*
 * Sends datagrams through os::UdpSender and turns its failure kinds into a return value or an
 * exception. create() has to open the socket before sendTo() can deliver anything, and the object
 * holds its use of the socket library from constructor to destructor.
 */
#include "agent/CUdpSocket.h"

#include <cstdio>

#include "agent/PelExceptions.h"
#include "agent/WinsockUse.h"

namespace Pelvane {
namespace Ortolan {
namespace {

constexpr int32_t kSendFailureCode = 1;

}  // namespace

CUdpSocket::CUdpSocket() {
  // A library that did not start leaves every later socket call failing,
  // which create() and sendTo() report.
  (void)acquireWinsock();
}

CUdpSocket::~CUdpSocket() {
  // Closed explicitly because mSocket's own destructor runs only after this body, when the library
  // use is already released.
  mSocket.close();
  releaseWinsock();
}

bool CUdpSocket::create(int type) { return mSocket.open(type); }

int32_t CUdpSocket::sendTo(const uint8_t* data, uint32_t length, const char* ip, uint16_t port) {
  const os::UdpSender::SendResult result = mSocket.sendTo(data, length, ip, port);
  switch (result.failure) {
    case os::UdpSender::Failure::kNone:
      return result.sent;
    case os::UdpSender::Failure::kWouldBlock:
      return -1;
    case os::UdpSender::Failure::kTimedOut:
      throw PelTimeOutException("Timeout Exception: send Data Timeout", kSendFailureCode);
    case os::UdpSender::Failure::kOther:
      // Leaves the switch for the socket exception below, which carries the system's error number
      // in its text.
      break;
  }
  char message[PelGeneralException::kMessageCapacity];
  std::snprintf(message, sizeof(message), "Socket Exception: Error occured while sending Data. ErrCode: %d",
                static_cast<int>(result.error));
  throw PelSocketException(message, kSendFailureCode);
}

}  // namespace Ortolan
}  // namespace Pelvane
