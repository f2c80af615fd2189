// The module's lines on the host's standard output: written whole at once,
// or dropped and counted, never waiting and never leaving the descriptor's
// flags changed, whatever is behind descriptor 1.

#include "os/StandardOutput.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>

#include "support/posix/StdoutRedirect.h"

namespace {

// The check on a dropped line looks for "ret" in what was drained, so a change of this text must
// keep that word or change the search too.
const std::string kLine = "ret ==  0\n";

using test::drain;
using test::fill;
using test::StdoutSwap;

// A far end of descriptor 1: `out` becomes descriptor 1; `in` (or -1) is
// the reading side, drained to free a write that waits.
struct Target {
  int out = -1;
  int in = -1;
  // Also cleans up after a setUp that failed halfway, since descriptors are stored here as soon as
  // they are open.
  ~Target() {
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
  }
};

// The two full kinds are set up like their plain ones; the test body fills them afterwards.
enum class Kind { kPipe, kFullPipe, kPipeReaderGone, kSocket, kFullSocket, kSocketPeerGone, kFile, kClosed };

struct Case {
  const char* name;
  Kind kind;
  bool written;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

bool setUp(Kind kind, Target* t) {
  int fds[2];
  switch (kind) {
    case Kind::kPipe:
    case Kind::kFullPipe:
    case Kind::kPipeReaderGone:
      if (::pipe2(fds, O_CLOEXEC) != 0) return false;
      t->in = fds[0];
      t->out = fds[1];
      // Writing with no reader left raises SIGPIPE, which by default ends the process, as well as
      // failing with EPIPE.
      if (kind == Kind::kPipeReaderGone) {
        ::close(t->in);
        // Keeps the destructor from closing the same number twice and tells the test there is
        // nothing to drain.
        t->in = -1;
      }
      return true;
    case Kind::kSocket:
    case Kind::kFullSocket:
    case Kind::kSocketPeerGone:
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return false;
      t->in = fds[0];
      t->out = fds[1];
      if (kind == Kind::kSocketPeerGone) {
        ::close(t->in);
        t->in = -1;
      }
      return true;
    case Kind::kFile: {
      char path[] = "/tmp/ortolan-stdout-XXXXXX";
      t->out = ::mkstemp(path);
      if (t->out < 0) return false;
      ::unlink(path);
      // Opening through /proc works after the unlink and gives a description with its own offset
      // at 0; a dup would share the writer's offset and read from the end of the line.
      t->in = ::open(("/proc/self/fd/" + std::to_string(t->out)).c_str(), O_RDONLY | O_CLOEXEC);
      return t->in >= 0;
    }
    case Kind::kClosed:
      return true;
  }
  return false;
}

class StandardOutputTest : public ::testing::TestWithParam<Case> {};

TEST_P(StandardOutputTest, WritesTheWholeLineOrDropsAndCountsItWithoutWaiting) {
  const Case& c = GetParam();
  Target target;
  ASSERT_TRUE(setUp(c.kind, &target));
  if (c.kind == Kind::kFullPipe || c.kind == Kind::kFullSocket) {
    ASSERT_TRUE(fill(target.out));
  }
  // Read after the filling, so only changes made by the call count. Duplicated descriptors share
  // these flags, so a change made through descriptor 1 shows here.
  const int flagsBefore = target.out >= 0 ? ::fcntl(target.out, F_GETFL) : -1;
  // The count runs on from case to case, so only the difference is compared.
  const uint64_t droppedBefore = os::droppedStandardOutputLines();

  // Declared outside the block so that the checks run, and print failures, once the swap has
  // ended.
  bool written = false;
  bool waited = false;
  {
    StdoutSwap swap(target.out);
    std::future<bool> call =
        std::async(std::launch::async, [] { return os::writeStandardOutputNow(kLine.data(), kLine.size()); });
    waited = call.wait_for(std::chrono::seconds(5)) != std::future_status::ready;
    // Frees a write that waits, so that a failure does not hang the test.
    if (waited && target.in >= 0) drain(target.in);
    // Must finish inside the block, while descriptor 1 is still the target.
    written = call.get();
  }
  EXPECT_FALSE(waited);
  EXPECT_EQ(written, c.written);
  EXPECT_EQ(os::droppedStandardOutputLines() - droppedBefore, c.written ? 0u : 1u);
  if (target.out >= 0) {
    EXPECT_EQ(::fcntl(target.out, F_GETFL), flagsBefore) << "the host's flags";
  }
  if (c.written) {
    EXPECT_EQ(drain(target.in), kLine);
  } else if (target.in >= 0 && !waited) {
    // Nothing of the line behind the filler.
    const std::string rest = drain(target.in);
    EXPECT_EQ(rest.find("ret"), std::string::npos);
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, StandardOutputTest,
                         ::testing::Values(Case{"Pipe", Kind::kPipe, true}, Case{"FullPipe", Kind::kFullPipe, false},
                                           Case{"PipeReaderGone", Kind::kPipeReaderGone, false},
                                           Case{"Socket", Kind::kSocket, true},
                                           Case{"FullSocket", Kind::kFullSocket, false},
                                           Case{"SocketPeerGone", Kind::kSocketPeerGone, false},
                                           Case{"File", Kind::kFile, true}, Case{"Closed", Kind::kClosed, false}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
