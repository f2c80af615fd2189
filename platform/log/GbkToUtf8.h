#pragma once
// GBK to UTF-8 conversion of record texts. Texts hold the module's GBK
// literals and arguments that may be anything (URLs, host strings), so bytes
// that are not GBK are kept visible as \xNN escapes instead of being lost.
// Control bytes (below 0x20, and 0x7f) are escaped the same way so that a
// record always stays on one line.

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/GbkConversion.h"
#include "platform/common/Mutex.h"

namespace log_writer {

class GbkToUtf8 {
 public:
  // Worst-case growth: an escaped byte becomes four bytes, a GBK pair three.
  static constexpr size_t kMaxExpansion = 4;

  GbkToUtf8();
  ~GbkToUtf8();
  GbkToUtf8(const GbkToUtf8&) = delete;
  GbkToUtf8& operator=(const GbkToUtf8&) = delete;

  // Converts gbk into out, which has room for kMaxExpansion * gbk.size()
  // bytes; returns the number of bytes written. Thread-safe.
  size_t convert(std::string_view gbk, char* out);

  std::string convert(std::string_view gbk);

 private:
  // Descriptors are leased per call rather than kept per thread: a
  // thread_local with a destructor would pin the plug-in in memory for as
  // long as any host thread that ever wrote a record lives.
  os::GbkConverter acquire();
  void release(os::GbkConverter converter);

  Mutex<std::mutex> mMutex;
  std::vector<os::GbkConverter> mIdle GUARDED_BY(mMutex);
  // Opened with the log and kept, never used: while it is open the
  // system's conversion module stays loaded, so no later opening loads it.
  // Loading takes the loader's lock, and a thread of ours that waited for it
  // while the host unloads the library would never end.
  const os::GbkConverter mPinned;
};

}  // namespace log_writer
