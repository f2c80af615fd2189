#pragma once
// Calls into the host's code (its receiver callbacks) through one guard.
//
// A host built with MSVC throws its C++ exceptions as the system's
// structured exception 0xE06D7363, which GCC's catch clauses never see: on
// 32-bit Windows the guard puts a frame of the system's exception chain
// around the call, stops that one code there (the host's frames are unwound,
// its thrown object destroyed) and reports it as a HostException. Every
// other structured exception (an access violation, a stack overflow) goes
// on to the process's own handlers untouched. Elsewhere the guard only
// calls.
//
// C++ exceptions of our own compiler are caught inside the guard and thrown
// again after it, so none crosses its system frame.
//
// Thread-safe; the guard keeps no state.

#include <cstdint>
#include <exception>
#include <type_traits>
#include <utility>

namespace os {

// The code of the structured exception by which MSVC-built code throws.
constexpr uint32_t kMsvcCxxExceptionCode = 0xE06D7363u;

// A C++ exception of another compiler that left the host's code.
class HostException : public std::exception {
 public:
  explicit HostException(uint32_t code) : mCode(code) {}
  const char* what() const noexcept override { return "C++ exception of another compiler"; }
  uint32_t code() const { return mCode; }

 private:
  uint32_t mCode;
};

// Runs call(context) inside the guard's frame: 0 when it returned, else the
// code of the structured exception stopped there. `call` must not let a C++
// exception out.
uint32_t runInsideHostFrame(void (*call)(void*), void* context);

// Calls body() with the guard around it. A C++ exception of our compiler
// comes out as it was thrown; a stopped structured exception as
// HostException.
template <typename Body>
void callHost(Body&& body) {
  using Callable = typename std::remove_reference<Body>::type;
  struct Call {
    Callable* body;
    std::exception_ptr thrown;
    // No object with a destructor lives here: an unwind by the system's
    // exception chain would not run it.
    static void run(void* self) {
      Call* call = static_cast<Call*>(self);
      try {
        (*call->body)();
      } catch (...) {
        call->thrown = std::current_exception();
      }
    }
  };
  Call call{&body, nullptr};
  const uint32_t code = runInsideHostFrame(&Call::run, &call);
  if (call.thrown) std::rethrow_exception(call.thrown);
  if (code != 0) throw HostException(code);
}

}  // namespace os
