#pragma once
// Host ABI: the order of the virtual operations is binding.

#include <cstdint>

namespace iptv {

// Format block of main type 0; the host reads it through GetFormat.
struct LongFormatBlock {
  uint32_t words[8];
  uint32_t extraSize;
  uint8_t* extraData;
};

// Format block of main type 1.
struct ShortFormatBlock {
  uint32_t words[6];
  uint32_t extraSize;
  uint8_t* extraData;
};

class IMediaStream {
 public:
  virtual uint32_t GetMainType() const = 0;
  virtual void SetMainType(uint32_t mainType) = 0;
  virtual uint32_t GetParam() const = 0;
  virtual void SetParam(uint32_t param) = 0;
  // The kind's LongFormatBlock / ShortFormatBlock, or null.
  virtual void* GetFormat() const = 0;
  virtual void SetFormat(const void* format) = 0;
  virtual uint8_t GetStreamNum() const = 0;
  virtual void SetStreamNum(uint8_t streamNum) = 0;
  // With a null buffer only reports the record length.
  virtual void Serialize(uint8_t* buffer, uint32_t& length) = 0;
  virtual void UnSerialize(const uint8_t* data, uint32_t length) = 0;
  virtual void Release() = 0;
  virtual ~IMediaStream() {}
};

}  // namespace iptv
