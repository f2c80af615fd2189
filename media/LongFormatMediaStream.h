#pragma once

#include "iptv/IMediaStream.h"
#include "media/FormatMediaStream.h"

namespace Pelvane {
namespace Ortolan {

// Descriptor of main type 0: the stream header, then an
// iptv::LongFormatBlock of 8 words and its extra bytes. Its record is 53 + X bytes.
//
// No lock (see MediaStream). Destroyed only through Release(), which also
// releases the extra data.
class LongFormatMediaStream final : public FormatMediaStream<iptv::LongFormatBlock> {
 public:
  LongFormatMediaStream();

 private:
  ~LongFormatMediaStream() override;
};

}  // namespace Ortolan
}  // namespace Pelvane
