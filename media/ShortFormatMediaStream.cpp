/*
 * Stops the build when the fixed record length is not 45; construction adds nothing to the base.
 */
#include "media/ShortFormatMediaStream.h"

namespace Pelvane {
namespace Ortolan {

static_assert(ShortFormatMediaStream::kFixedLength == 45, "record length without extra bytes");

ShortFormatMediaStream::ShortFormatMediaStream() = default;

ShortFormatMediaStream::~ShortFormatMediaStream() = default;

}  // namespace Ortolan
}  // namespace Pelvane
