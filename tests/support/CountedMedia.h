/*
 * Provides media objects without payload that keep just the fields a test sets and answer the rest
 * of their interfaces with null, zero or -1. Frames and profiles raise a process-wide counter when
 * constructed and lower it when destroyed. Release() destroys the object at once, as there is no
 * reference count, so whoever holds the pointer last calls it exactly once. A test compares the
 * counters before and after to see whether everything handed over came back.
 */
#pragma once
// Minimal frames and profiles that count how many are alive, so a test can
// tell that what the module took over was released exactly once.

#include <atomic>
#include <cstdint>
#include <vector>

#include "iptv/IFrame.h"
#include "iptv/IProgram.h"

namespace testhost {

// The static inside an inline function is one counter for the whole program, whichever source
// files include this header. It is atomic because a frame may be released on another thread than
// the one that made it.
inline std::atomic<int>& aliveFrames() {
  static std::atomic<int> alive{0};
  return alive;
}

class CountedFrame : public iptv::IFrame {
 public:
  CountedFrame(uint32_t streamNum, uint32_t flags, int64_t pts, uint32_t size)
      : mSize(size), mStreamNum(streamNum), mPts(pts), mFlags(flags) {
    ++aliveFrames();
  }
  // No buffer stands behind a frame: GetSize() reports the number given to the constructor while
  // GetData() stays null, so code under test may pass the size on but not read the bytes.
  uint8_t* Allocate(uint32_t) override { return nullptr; }
  int32_t Free() override { return -1; }
  uint8_t* GetData() const override { return nullptr; }
  uint32_t GetSize() const override { return mSize; }
  void SetSize(uint32_t size) override { mSize = size; }
  int64_t GetPts() const override { return mPts; }
  void SetPts(int64_t pts) override { mPts = pts; }
  int64_t GetAux64() const override { return 0; }
  void SetAux64(int64_t) override {}
  uint32_t GetFlags() const override { return mFlags; }
  void SetFlags(uint32_t flags) override { mFlags = flags; }
  uint32_t GetStreamNum() const override { return mStreamNum; }
  void SetStreamNum(uint32_t streamNum) override { mStreamNum = streamNum; }
  void Release() override { delete this; }

 private:
  // Private, so that a frame on the stack or a plain delete of a CountedFrame does not compile and
  // Release() remains the way to end it.
  ~CountedFrame() override { --aliveFrames(); }
  uint32_t mSize;
  uint32_t mStreamNum;
  int64_t mPts;
  uint32_t mFlags;
};

// The key flag becomes bit 0 of the flags: frame(2, true, 9000) has flags 1, pts 9000 and size
// 100. The caller owns the result until it hands it over.
inline iptv::IFrame* frame(uint32_t streamNum, bool key, int64_t pts, uint32_t size = 100) {
  return new CountedFrame(streamNum, key ? 1u : 0u, pts, size);
}

inline std::atomic<int>& aliveProfiles() {
  static std::atomic<int> alive{0};
  return alive;
}

// A stream descriptor that only answers what a channel asks of it.
class StubStream : public iptv::IMediaStream {
 public:
  StubStream(uint32_t mainType, uint8_t streamNum) : mMainType(mainType), mStreamNum(streamNum) {}
  uint32_t GetMainType() const override { return mMainType; }
  void SetMainType(uint32_t mainType) override { mMainType = mainType; }
  uint32_t GetParam() const override { return 0; }
  void SetParam(uint32_t) override {}
  void* GetFormat() const override { return nullptr; }
  void SetFormat(const void*) override {}
  uint8_t GetStreamNum() const override { return mStreamNum; }
  void SetStreamNum(uint8_t streamNum) override { mStreamNum = streamNum; }
  void Serialize(uint8_t*, uint32_t& length) override { length = 0; }
  void UnSerialize(const uint8_t*, uint32_t) override {}
  void Release() override { delete this; }

 private:
  uint32_t mMainType;
  uint8_t mStreamNum;
};

// A profile with streams of the given (main type, stream number); a null
// stream list when withList is false.
class CountedProfile : public iptv::IProgram {
 public:
  struct Stream {
    uint32_t mainType;
    uint8_t streamNum;
  };
  // Makes one StubStream per entry, in the order given. With withList false the streams still
  // exist and HasStreams() still reports them; only GetStreams() answers null.
  explicit CountedProfile(std::vector<Stream> streams, bool withList = true) : mWithList(withList) {
    for (const Stream& s : streams) mStreams.push_back(new StubStream(s.mainType, s.streamNum));
    ++aliveProfiles();
  }
  iptv::IMediaStream* AddStream(const iptv::IMediaStream*) override { return nullptr; }
  int32_t RemoveStream(iptv::IMediaStream*) override { return -1; }
  std::vector<iptv::IMediaStream*>* GetStreams() const override {
    // Lends the profile's own vector, not a copy: the pointer dies with the profile, and a change
    // made through it changes the profile.
    return mWithList ? &mStreams : nullptr;
  }
  const char* GetTextA() const override { return nullptr; }
  void SetTextA(const char*) override {}
  void SetValue64A(int64_t) override {}
  int64_t GetValue64A() const override { return 0; }
  void SetValue64B(int64_t) override {}
  int64_t GetValue64B() const override { return 0; }
  void SetValue32A(int32_t) override {}
  int32_t GetValue32A() const override { return 0; }
  void SetValue32B(int32_t) override {}
  int32_t GetValue32B() const override { return 0; }
  void SetValue32C(int32_t) override {}
  int32_t GetValue32C() const override { return 0; }
  void SetValue8(uint8_t) override {}
  uint8_t GetValue8() const override { return 0; }
  void SetTextB(const char*) override {}
  const char* GetTextB() const override { return nullptr; }
  void SetTextC(const char*) override {}
  const char* GetTextC() const override { return nullptr; }
  void SetTextD(const char*) override {}
  const char* GetTextD() const override { return nullptr; }
  void SetValue32D(int32_t) override {}
  int32_t GetValue32D() const override { return 0; }
  void SetValue64C(int64_t) override {}
  int64_t GetValue64C() const override { return 0; }
  void SetValue64D(int64_t) override {}
  int64_t GetValue64D() const override { return 0; }
  void Serialize(uint8_t*, uint32_t& length) override { length = 0; }
  void UnSerialize(const uint8_t*, uint32_t) override {}
  void Release() override { delete this; }
  bool HasStreams() const override { return !mStreams.empty(); }
  // Compares identity, not content: two profiles built from the same streams are unequal.
  bool IsEqual(const iptv::IProgram* other) const override { return other == this; }

 private:
  ~CountedProfile() override {
    // The profile owns its streams and releases whatever the list holds at this moment. Streams
    // have no counter of their own, so aliveProfiles() does not show one released separately.
    for (iptv::IMediaStream* s : mStreams) s->Release();
    --aliveProfiles();
  }
  // Mutable because the const GetStreams() has to hand out a pointer to a non-const vector.
  mutable std::vector<iptv::IMediaStream*> mStreams;
  bool mWithList;
};

// Always has a stream list; a test of the null list constructs CountedProfile itself with withList
// false.
inline iptv::IProgram* profile(std::vector<CountedProfile::Stream> streams) {
  return new CountedProfile(std::move(streams));
}

}  // namespace testhost
