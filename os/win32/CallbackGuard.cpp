#include "os/CallbackGuard.h"

#include <windows.h>

#if !defined(__i386__)
#error "The host frame below is the 32-bit x86 exception chain's."
#endif

namespace os {
namespace {

// What MSVC's x86 code puts in the exception's parameters: a magic number,
// the thrown object, and its throw information, whose second word is the
// object's destructor (thiscall; null when it has none).
constexpr DWORD kMsvcParameterCount = 3;
bool isMsvcMagic(ULONG_PTR value) { return value >= 0x19930520 && value <= 0x19930522; }

using ThrownObjectDestructor = void(__attribute__((thiscall)) *)(void* object);
struct MsvcThrowInfo {
  uint32_t attributes;
  ThrownObjectDestructor destroy;
};

// One registration on the thread's exception chain (fs:0). The system needs
// the first two words, the record on the stack.
struct HostFrame {
  HostFrame* volatile next;
  void* volatile handler;
  void* landing[5];  // __builtin_setjmp's buffer
  volatile DWORD code;
};

HostFrame* chainHead() {
  HostFrame* head = nullptr;
  __asm__ __volatile__("movl %%fs:0, %0" : "=r"(head));
  return head;
}

void setChainHead(HostFrame* head) { __asm__ __volatile__("movl %0, %%fs:0" : : "r"(head) : "memory"); }

// Runs the handlers of the frames above `frame` (the host's destructors)
// and takes them off the chain. RtlUnwind keeps neither ebx, esi nor edi on
// every version of the system: all registers are given up around the call,
// and ebx and ebp are saved by hand.
void unwindTo(HostFrame* frame, EXCEPTION_RECORD* record) {
  void* routine = reinterpret_cast<void*>(&::RtlUnwind);
  void* clobbered[4];
  __asm__ __volatile__(
      "pushl %%ebp\n\t"
      "pushl %%ebx\n\t"
      "pushl $0\n\t"     // return value
      "pushl %%edi\n\t"  // exception record
      "pushl $0\n\t"     // target address: unused on x86, the call returns
      "pushl %%esi\n\t"  // target frame
      "call *%%eax\n\t"
      "popl %%ebx\n\t"
      "popl %%ebp\n\t"
      : "=a"(clobbered[0]), "=S"(clobbered[1]), "=D"(clobbered[2]), "=c"(clobbered[3])
      : "0"(routine), "1"(frame), "2"(record)
      : "edx", "memory", "cc");
}

// As MSVC's own catch would once it is done with the object.
void destroyThrownObject(const EXCEPTION_RECORD* record) {
  if (record->NumberParameters != kMsvcParameterCount || !isMsvcMagic(record->ExceptionInformation[0])) return;
  void* object = reinterpret_cast<void*>(record->ExceptionInformation[1]);
  const auto* info = reinterpret_cast<const MsvcThrowInfo*>(record->ExceptionInformation[2]);
  if (object == nullptr || info == nullptr || info->destroy == nullptr) return;
  info->destroy(object);
}

EXCEPTION_DISPOSITION __cdecl hostFrameHandler(EXCEPTION_RECORD* record, void* established,
                                         CONTEXT* /*context*/, void* /*dispatcher*/) {
  if ((record->ExceptionFlags & EXCEPTION_UNWIND) != 0 || record->ExceptionCode != kMsvcCxxExceptionCode) {
    return ExceptionContinueSearch;
  }
  HostFrame* frame = static_cast<HostFrame*>(established);
  frame->code = record->ExceptionCode;
  unwindTo(frame, record);
  destroyThrownObject(record);
  // Leaves the dispatcher's frames behind, as a compiler's own handler does.
  __builtin_longjmp(frame->landing, 1);
}

}  // namespace

__attribute__((noinline)) uint32_t runInsideHostFrame(void (*call)(void*), void* context) {
  HostFrame frame;
  frame.handler = reinterpret_cast<void*>(&hostFrameHandler);
  frame.code = 0;
  if (__builtin_setjmp(frame.landing) != 0) {
    // Back from the handler: the unwind has left this frame at the head.
    setChainHead(frame.next);
    return frame.code;
  }
  frame.next = chainHead();
  setChainHead(&frame);
  call(context);
  setChainHead(frame.next);
  return 0;
}

}  // namespace os
