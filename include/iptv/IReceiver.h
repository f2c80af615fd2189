#pragma once
// Host ABI: one chain of data-less interfaces; the slot order is binding.
// There is no virtual destructor: a receiver is destroyed through
// destroyReceiver, never by the host.

#include <cstdint>

#include "iptv/IReceiverCallback.h"

namespace iptv {

// Result codes of the receiver operations.
enum : int32_t {
  kReceiverOk = 0,
  kReceiverUnexpected = -2000,
  kReceiverNotSupported = -2001,
  kReceiverBadNumber = -2002,
  kReceiverUnknownParam = -2003,
  kReceiverTooManyUsers = -2004,
};

class IReceiver {
 public:
  virtual int32_t setcallback(int32_t reserved, IReceiverCallback* callback) = 0;
  virtual int32_t release() = 0;
  virtual int32_t play(const char* pUrl, int32_t reserved1, uint32_t RequestID,
                       int32_t reserved2, int32_t reserved3) = 0;
  virtual int32_t stop() = 0;
  virtual int32_t pause() = 0;
  virtual int32_t resume() = 0;

 protected:
  ~IReceiver() {}
};

class IReceiver2 : public IReceiver {
 public:
  // Takes the URL pointer first, typed as in play.
  virtual int32_t playex(const char* pUrl, int32_t reserved1, uint32_t RequestID,
                         int32_t reserved2, int32_t reserved3, int32_t reserved4) = 0;

 protected:
  ~IReceiver2() {}
};

class IReceiver4 : public IReceiver2 {
 public:
  virtual int32_t setparam(const char* pParamName, const char* pValue) = 0;

 protected:
  ~IReceiver4() {}
};

}  // namespace iptv
