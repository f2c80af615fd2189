#pragma once

#include "iptv/IMediaStream.h"
#include "media/FormatMediaStream.h"

namespace Pelvane {
namespace Ortolan {

// Descriptor of main type 1: the stream header, then an
// iptv::ShortFormatBlock of 6 words and its extra bytes. Its record is 45 + X bytes.
//
// No lock (see MediaStream). Destroyed only through Release(), which also
// releases the extra data.
class ShortFormatMediaStream final : public FormatMediaStream<iptv::ShortFormatBlock> {
 public:
  ShortFormatMediaStream();

 private:
  ~ShortFormatMediaStream() override;
};

}  // namespace Ortolan
}  // namespace Pelvane
