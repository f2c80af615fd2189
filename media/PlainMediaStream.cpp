/*
 * Implements the descriptor kind that is all header: reading and writing pass straight to the base
 * class, and the format calls do nothing.
 */
#include "media/PlainMediaStream.h"

namespace Pelvane {
namespace Ortolan {

PlainMediaStream::PlainMediaStream() = default;

PlainMediaStream::~PlainMediaStream() = default;

void* PlainMediaStream::GetFormat() const { return nullptr; }

void PlainMediaStream::SetFormat(const void* /*format*/) {}

void PlainMediaStream::Serialize(uint8_t* buffer, uint32_t& length) {
  // A null buffer asks for the size only; length is set either way.
  if (buffer != nullptr) {
    WriteHeader(buffer, kRecordLength);
  }
  length = kRecordLength;
}

bool PlainMediaStream::ReadRecord(const uint8_t* record, uint32_t length) {
  if (length < kRecordLength) {
    return false;
  }
  ReadHeader(record);
  return true;
}

// True because there is nothing to copy; false would make AddStream discard its new descriptor.
bool PlainMediaStream::AssignFormat(const void* /*format*/) { return true; }

}  // namespace Ortolan
}  // namespace Pelvane
