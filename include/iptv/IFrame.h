#pragma once
// Host ABI: the order of the virtual operations is binding.

#include <cstdint>

namespace iptv {

class IFrame {
 public:
  virtual uint8_t* Allocate(uint32_t size) = 0;
  virtual int32_t Free() = 0;
  virtual uint8_t* GetData() const = 0;
  virtual uint32_t GetSize() const = 0;
  virtual void SetSize(uint32_t size) = 0;
  virtual int64_t GetPts() const = 0;
  virtual void SetPts(int64_t pts) = 0;
  virtual int64_t GetAux64() const = 0;
  virtual void SetAux64(int64_t aux) = 0;
  // Bit 0 marks a key frame; the other bits are carried unchanged.
  virtual uint32_t GetFlags() const = 0;
  virtual void SetFlags(uint32_t flags) = 0;
  virtual uint32_t GetStreamNum() const = 0;
  virtual void SetStreamNum(uint32_t streamNum) = 0;
  virtual void Release() = 0;
  virtual ~IFrame() {}
};

}  // namespace iptv
