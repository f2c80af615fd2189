#pragma once
// A JPEG picture of a program's video key frame: decoded with libavcodec,
// scaled with libswscale to at most kMaxWidth pixels wide (its aspect kept),
// encoded with libavcodec's MJPEG encoder.
//
// Stateless: each call makes its own decoder and encoder, so that any thread
// may call it and nothing is held between calls.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tools {
namespace agent {

struct ThumbnailImage {
  std::string jpeg;
  int width = 0, height = 0;
};

class Thumbnail {
 public:
  static constexpr int kMaxWidth = 640;

  // codec: the profile's codec word; extra: the stream's extra data. False,
  // with the reason in *error, when the frame cannot be made into a picture.
  static bool make(uint32_t codec, const std::vector<uint8_t>& extra, const uint8_t* data, size_t size,
                   ThumbnailImage* image, std::string* error);
};

}  // namespace agent
}  // namespace tools
