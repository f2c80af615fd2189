/*
 * Pins the record length without extra bytes at compile time; construction and destruction add
 * nothing to the base template.
 */
#include "media/LongFormatMediaStream.h"

namespace Pelvane {
namespace Ortolan {

static_assert(LongFormatMediaStream::kFixedLength == 53, "record length without extra bytes");

LongFormatMediaStream::LongFormatMediaStream() = default;

LongFormatMediaStream::~LongFormatMediaStream() = default;

}  // namespace Ortolan
}  // namespace Pelvane
