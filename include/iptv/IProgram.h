/*
 * Abstract profile of a program, a list of stream descriptors with text and number fields, through
 * which plug-in and host share it without knowing the implementing class. The host receives one in
 * IReceiverCallback::notifyProgram. To store a profile, call Serialize twice, first for the size
 * and then with a buffer of that size; UnSerialize reads such bytes back.
 */
#pragma once
// Host ABI: the order of the virtual operations is binding.

#include <cstdint>
#include <vector>

#include "iptv/IMediaStream.h"

namespace iptv {

class IProgram {
 public:
  virtual IMediaStream* AddStream(const IMediaStream* source) = 0;
  virtual int32_t RemoveStream(IMediaStream* stream) = 0;
  virtual std::vector<IMediaStream*>* GetStreams() const = 0;
  virtual const char* GetTextA() const = 0;
  virtual void SetTextA(const char* text) = 0;
  // From here on each setter comes before its getter, unlike TextA; evening this out would move
  // slots under a compiled host.
  virtual void SetValue64A(int64_t value) = 0;
  virtual int64_t GetValue64A() const = 0;
  virtual void SetValue64B(int64_t value) = 0;
  virtual int64_t GetValue64B() const = 0;
  virtual void SetValue32A(int32_t value) = 0;
  virtual int32_t GetValue32A() const = 0;
  virtual void SetValue32B(int32_t value) = 0;
  virtual int32_t GetValue32B() const = 0;
  virtual void SetValue32C(int32_t value) = 0;
  virtual int32_t GetValue32C() const = 0;
  virtual void SetValue8(uint8_t value) = 0;
  virtual uint8_t GetValue8() const = 0;
  virtual void SetTextB(const char* text) = 0;
  virtual const char* GetTextB() const = 0;
  virtual void SetTextC(const char* text) = 0;
  virtual const char* GetTextC() const = 0;
  virtual void SetTextD(const char* text) = 0;
  virtual const char* GetTextD() const = 0;
  virtual void SetValue32D(int32_t value) = 0;
  virtual int32_t GetValue32D() const = 0;
  virtual void SetValue64C(int64_t value) = 0;
  virtual int64_t GetValue64C() const = 0;
  virtual void SetValue64D(int64_t value) = 0;
  virtual int64_t GetValue64D() const = 0;
  // With a null buffer only reports the serialised size.
  virtual void Serialize(uint8_t* buffer, uint32_t& length) = 0;
  // The profile may already hold descriptors and texts, which reading must release first.
  virtual void UnSerialize(const uint8_t* data, uint32_t length) = 0;
  virtual void Release() = 0;
  virtual bool HasStreams() const = 0;
  virtual bool IsEqual(const IProgram* other) const = 0;
  virtual ~IProgram() {}
};

}  // namespace iptv
