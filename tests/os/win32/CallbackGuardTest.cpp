// The guard around the host's callbacks on 32-bit Windows: a C++ exception
// of an MSVC-built host (structured exception 0xE06D7363) is stopped there,
// after the host's frames were unwound and its thrown object destroyed;
// every other structured exception goes on to the handlers outside.
//
// The host's frames and the handlers outside are stood in for by frames of
// this test on the thread's exception chain, each a record of the system's
// layout whose handler notes what it saw.

#include <gtest/gtest.h>
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "os/CallbackGuard.h"

namespace {

// The head of the calling thread's exception chain, fs:0 on x86.
void* chainHead() {
  void* head = nullptr;
  __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
  return head;
}
void setChainHead(void* head) { __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory"); }

// What a frame's handler was offered.
struct Seen {
  std::vector<DWORD> searched;  // codes of the search pass
  int unwinds = 0;              // unwinds that passed the frame
};

// A frame on the exception chain for its scope. A frame that an unwind
// passes is taken off the chain by the system, not by the destructor, which
// then never runs; so what it saw is written to a Seen outside it.
class ChainFrame {
 public:
  // continueExecution: let a continuable exception go on where it was
  // raised, as a handler of the host's outside the callback may.
  ChainFrame(Seen* seen, bool continueExecution) : mSeen(seen), mContinue(continueExecution) {
    mRecord.next = static_cast<Record*>(chainHead());
    mRecord.handler = &ChainFrame::handle;
    mRecord.owner = this;
    setHead(&mRecord);
  }
  ~ChainFrame() {
    if (chainHead() == &mRecord) setHead(mRecord.next);
  }
  ChainFrame(const ChainFrame&) = delete;
  ChainFrame& operator=(const ChainFrame&) = delete;

 private:
  struct Record {
    Record* next;
    EXCEPTION_DISPOSITION(__cdecl* handler)(EXCEPTION_RECORD*, void*, CONTEXT*, void*);
    ChainFrame* owner;
  };
  static void setHead(Record* head) { setChainHead(head); }
  static EXCEPTION_DISPOSITION __cdecl handle(EXCEPTION_RECORD* record, void* established, CONTEXT*, void*) {
    ChainFrame* self = static_cast<Record*>(established)->owner;
    if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0) {
      ++self->mSeen->unwinds;
      return ExceptionContinueSearch;
    }
    self->mSeen->searched.push_back(record->ExceptionCode);
    if (self->mContinue && (record->ExceptionFlags & EXCEPTION_NONCONTINUABLE) == 0) return ExceptionContinueExecution;
    return ExceptionContinueSearch;
  }

  Record mRecord;
  Seen* mSeen;
  bool mContinue;
};

// What an MSVC-built x86 host hands RaiseException for `throw object;`:
// the magic number, the object, and its throw information with the
// object's destructor.
struct ThrownObject {
  int destroyed = 0;
};
void __attribute__((thiscall)) destroyThrown(void* object) { ++static_cast<ThrownObject*>(object)->destroyed; }
struct ThrowInfo {
  uint32_t attributes;
  void(__attribute__((thiscall)) * destroy)(void*);
  void* forwardCompat;
  void* catchableTypes;
};

void throwAsMsvc(ThrownObject* object, const ThrowInfo* info) {
  const ULONG_PTR parameters[3] = {0x19930520, reinterpret_cast<ULONG_PTR>(object),
                                   reinterpret_cast<ULONG_PTR>(info)};
  ::RaiseException(os::kMsvcCxxExceptionCode, EXCEPTION_NONCONTINUABLE, 3, parameters);
}

uint32_t caughtCode(void (*body)()) {
  try {
    os::callHost(body);
  } catch (const os::HostException& e) {
    return e.code();
  }
  return 0;
}

TEST(CallbackGuardTest, StopsAnMsvcExceptionAndLeavesTheChainAsItWas) {
  void* const before = chainHead();
  // As in the field: no parameters at all.
  EXPECT_EQ(caughtCode([] { ::RaiseException(os::kMsvcCxxExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr); }),
            os::kMsvcCxxExceptionCode);
  EXPECT_EQ(chainHead(), before);
  // The thread goes on using the chain: a second one is stopped as well.
  EXPECT_EQ(caughtCode([] { ::RaiseException(os::kMsvcCxxExceptionCode, EXCEPTION_NONCONTINUABLE, 0, nullptr); }),
            os::kMsvcCxxExceptionCode);
  EXPECT_EQ(chainHead(), before);
  int calls = 0;
  os::callHost([&] { ++calls; });
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(chainHead(), before);
}

TEST(CallbackGuardTest, UnwindsTheHostsFramesAndDestroysTheThrownObjectOnce) {
  struct Case {
    bool withDestructor;
    int destroyed;
  };
  for (const Case& c : {Case{true, 1}, Case{false, 0}}) {
    SCOPED_TRACE(c.withDestructor);
    ThrownObject object;
    const ThrowInfo info{0, c.withDestructor ? &destroyThrown : nullptr, nullptr, nullptr};
    Seen host;
    Seen outside;
    ChainFrame outer(&outside, false);
    uint32_t code = 0;
    try {
      os::callHost([&] {
        // The host's own frame inside its callback, as MSVC code keeps one
        // for its destructors.
        ChainFrame frame(&host, false);
        throwAsMsvc(&object, &info);
      });
    } catch (const os::HostException& e) {
      code = e.code();
    }
    EXPECT_EQ(code, os::kMsvcCxxExceptionCode);
    EXPECT_EQ(host.searched, std::vector<DWORD>{os::kMsvcCxxExceptionCode});
    EXPECT_EQ(host.unwinds, 1);
    // Stopped at the guard: the frames outside it never hear of it.
    EXPECT_TRUE(outside.searched.empty());
    EXPECT_EQ(outside.unwinds, 0);
    EXPECT_EQ(object.destroyed, c.destroyed);
  }
}

TEST(CallbackGuardTest, OtherStructuredExceptionsGoOnToTheHandlersOutside) {
  for (const DWORD code : {static_cast<DWORD>(EXCEPTION_ACCESS_VIOLATION), static_cast<DWORD>(EXCEPTION_STACK_OVERFLOW),
                           static_cast<DWORD>(0xE0434352)}) {
    SCOPED_TRACE(code);
    Seen seen;
    ChainFrame outside(&seen, true);
    bool returned = false;
    EXPECT_NO_THROW(os::callHost([&] {
      ::RaiseException(code, 0, 0, nullptr);
      // The handler outside let it go on here.
      returned = true;
    }));
    EXPECT_TRUE(returned);
    EXPECT_EQ(seen.searched, std::vector<DWORD>{code});
  }
}

TEST(CallbackGuardTest, OurOwnCppExceptionsComeOutAsThrown) {
  void* const before = chainHead();
  EXPECT_THROW(os::callHost([] { throw std::runtime_error("host failed"); }), std::runtime_error);
  EXPECT_THROW(os::callHost([] { throw 42; }), int);
  EXPECT_EQ(chainHead(), before);
}

}  // namespace
