/*
 * Checks how os::NamedSharedBlock attaches to a shared memory name, shares its content, locks and
 * cleans up, both within one process and across forked ones. The tests read open() by its result:
 * 0 means this attach initialised the block, 1 that it joined one in use, and a negative value
 * that it was refused. CountingInit tells whether the initialiser ran and what it found, while
 * layoutOf and setValue move the content through the block's read() and write(). Names come from
 * uniqueBlockName, and shmNameExists shows whether the last detach removed them.
 */
#include "os/posix/NamedSharedBlock.h"
#include "support/posix/ForkedChild.h"
#include "support/posix/ShmNames.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Not zero, so a block whose initialiser ran can be told from a zero-filled one.
constexpr uint32_t kMagic = 0x4F52544Cu;

std::string uniqueBlockName() { return testhost::uniqueShmName("OrtolanOsTest"); }

using testhost::shmNameExists;

// Two 32-bit words, 8 bytes in all, with value at offset 4.
struct Layout {
  uint32_t magic;
  uint32_t value;
};

// Counts its runs and records whether it found the block zero-filled.
struct CountingInit {
  int runs = 0;
  // Stays false once a run has found anything but zeroes, so one check covers the runs so far.
  bool sawZeroes = true;

  // The returned function points back to this object, which must outlive the open() that calls it.
  // A temporary, as in CountingInit().get(), lasts until the end of the full expression and so
  // covers that call. Only magic is set; value keeps the zero it was found with.
  os::NamedSharedBlock::Initializer get() {
    return [this](void* memory) {
      ++runs;
      auto* layout = static_cast<Layout*>(memory);
      sawZeroes = sawZeroes && layout->magic == 0 && layout->value == 0;
      layout->magic = kMagic;
      return true;
    };
  }
};

// The block's content as it is now; zeroes where it is too short.
Layout layoutOf(const os::NamedSharedBlock& block) {
  Layout layout{};
  // A failed read gives fresh zeroes, whatever it may have left in layout.
  if (!block.read(&layout, sizeof layout, 0)) return Layout{};
  return layout;
}

// Writes bytes 4 to 7 and leaves the magic alone.
bool setValue(os::NamedSharedBlock& block, uint32_t value) {
  return block.write(&value, sizeof value, offsetof(Layout, value));
}

// A forked child that attaches to `name`, stores `value`, reports and then
// waits to be killed.
class AttachedChild : public testhost::ForkedChild {
 public:
  AttachedChild(const std::string& name, uint32_t value)
      : ForkedChild([&](Child& child) {
          os::NamedSharedBlock block;
          // Both 0 and 1 are accepted, because the child is the first attacher in one test and
          // joins its parent's block in another.
          if (block.open(name, sizeof(Layout), [](void* m) {
                static_cast<Layout*>(m)->magic = kMagic;
                return true;
              }) < 0) {
            child.fail();
          }
          // Stored before the child reports, so the parent can rely on the value once
          // waitAttached() has returned true.
          if (!setValue(block, value)) child.fail();
          child.readyAndWait();
        }) {}

  bool waitAttached() { return waitReady(); }
};

TEST(NamedSharedBlockTest, FirstAttachInitialisesAndLaterOnesJoin) {
  const std::string name = uniqueBlockName();
  CountingInit init;
  os::NamedSharedBlock first;
  os::NamedSharedBlock second;

  ASSERT_EQ(first.open(name, sizeof(Layout), init.get()), 0);
  EXPECT_EQ(init.runs, 1);
  EXPECT_TRUE(init.sawZeroes);
  EXPECT_TRUE(first.isOpen());
  EXPECT_EQ(first.size(), sizeof(Layout));
  EXPECT_EQ(first.name(), name);

  // Both opens share one counter: runs staying at 1 shows that joining did not initialise again.
  ASSERT_EQ(second.open(name, sizeof(Layout), init.get()), 1);
  EXPECT_EQ(init.runs, 1);
  EXPECT_EQ(layoutOf(second).magic, kMagic);
  ASSERT_TRUE(setValue(first, 42));
  EXPECT_EQ(layoutOf(second).value, 42u);
}

TEST(NamedSharedBlockTest, LastDetachRemovesTheNameAndTheNextAttachStartsAfresh) {
  const std::string name = uniqueBlockName();
  CountingInit init;
  os::NamedSharedBlock first;
  os::NamedSharedBlock second;
  ASSERT_EQ(first.open(name, sizeof(Layout), init.get()), 0);
  ASSERT_EQ(second.open(name, sizeof(Layout), init.get()), 1);
  ASSERT_TRUE(setValue(first, 7));

  first.close();
  EXPECT_FALSE(first.isOpen());
  uint8_t byte = 0;
  EXPECT_FALSE(first.read(&byte, 1, 0));
  // The second object is still attached, so the first one's close must keep both the name and the
  // stored 7 for the third.
  EXPECT_TRUE(shmNameExists(name));
  os::NamedSharedBlock third;
  ASSERT_EQ(third.open(name, sizeof(Layout), init.get()), 1);
  EXPECT_EQ(layoutOf(third).value, 7u);

  second.close();
  third.close();
  EXPECT_FALSE(shmNameExists(name));

  // A closed object can be opened again. No attacher was left, so this counts as a first attach:
  // runs goes from 1 to 2 and the 7 is gone.
  ASSERT_EQ(first.open(name, sizeof(Layout), init.get()), 0);
  EXPECT_EQ(init.runs, 2);
  EXPECT_TRUE(init.sawZeroes);
  EXPECT_EQ(layoutOf(first).value, 0u);
}

TEST(NamedSharedBlockTest, EveryAccountMayReadAndWriteWhateverTheUmask) {
  const std::string name = uniqueBlockName();
  // A mask of 077 would cut a requested mode of 0666 down to 0600. The old mask is put back before
  // anything is asserted, so a failure cannot leave it to later tests.
  const mode_t previous = ::umask(077);
  os::NamedSharedBlock block;
  const int32_t result = block.open(name, sizeof(Layout), CountingInit().get());
  ::umask(previous);
  ASSERT_EQ(result, 0);

  const int fd = ::shm_open(name.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(::fstat(fd, &st), 0);
  ::close(fd);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}

TEST(NamedSharedBlockTest, RefusedAttachesFailAndLeaveNothingBehind) {
  struct Case {
    const char* label;
    std::string name;
    uint32_t size;
  };
  const std::string valid = uniqueBlockName();
  const Case cases[] = {
      {"empty name", "", 8},
      {"no leading slash", "OrtolanOsTest", 8},
      {"slash inside", valid + "/inner", 8},
      {"just a slash", "/", 8},
      {"too large", valid, os::NamedSharedBlock::kMaxSize + 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CountingInit init;
    os::NamedSharedBlock block;
    EXPECT_EQ(block.open(c.name, c.size, init.get()), -1);
    EXPECT_FALSE(block.isOpen());
    EXPECT_EQ(init.runs, 0);
  }
  // The oversized case used this valid name, so its refusal must not have created the object.
  EXPECT_FALSE(shmNameExists(valid));
}

// Any account may cut the object short: the content then reads short, and
// those who attach meanwhile join it as it is rather than being refused.
TEST(NamedSharedBlockTest, BlockShrunkByAnotherReadsShortAndIsStillJoined) {
  const std::string name = uniqueBlockName();
  os::NamedSharedBlock first;
  ASSERT_EQ(first.open(name, sizeof(Layout), CountingInit().get()), 0);
  // O_TRUNC cuts the object to length zero while the first block stays attached.
  const int fd = ::shm_open(name.c_str(), O_RDWR | O_TRUNC, 0);
  ASSERT_GE(fd, 0);
  ::close(fd);
  Layout layout{};
  EXPECT_FALSE(first.read(&layout, sizeof layout, 0));

  CountingInit init;
  os::NamedSharedBlock joined;
  ASSERT_EQ(joined.open(name, sizeof(Layout), init.get()), 1);
  EXPECT_EQ(init.runs, 0);
  ASSERT_TRUE(setValue(joined, 9));
  // layoutOf needs all 8 bytes and would give 0 if the object were still short, so reading 9 shows
  // it has its full length again.
  EXPECT_EQ(layoutOf(first).value, 9u);
  joined.close();
  first.close();
  EXPECT_FALSE(shmNameExists(name));
}

TEST(NamedSharedBlockTest, BlockOfNoContentIsALockAcrossAttachments) {
  const std::string name = uniqueBlockName();
  os::NamedSharedBlock first;
  os::NamedSharedBlock second;
  // Size 0 goes with an empty initialiser, since there is no content to set up.
  ASSERT_EQ(first.open(name, 0, os::NamedSharedBlock::Initializer()), 0);
  ASSERT_EQ(second.open(name, 0, os::NamedSharedBlock::Initializer()), 1);
  ASSERT_EQ(first.lock(0), 0);
  EXPECT_EQ(first.lock(0), 0) << "held already";
  // The lock belongs to the attachment, not the thread: both objects are used by the same thread,
  // yet the second is kept out.
  EXPECT_EQ(second.lock(0), -1);
  EXPECT_EQ(second.lock(50), -1);
  first.unlock();
  // The first object called lock() twice but unlock() once, so repeated locking is not counted.
  EXPECT_EQ(second.lock(0), 0);
  EXPECT_EQ(first.lock(0), -1);
  second.close();  // drops the lock with the descriptor
  EXPECT_EQ(first.lock(0), 0);
  first.unlock();
  os::NamedSharedBlock never;
  EXPECT_EQ(never.lock(0), -2);
}

TEST(NamedSharedBlockTest, SecondOpenOnAnAttachedObjectIsRefused) {
  const std::string name = uniqueBlockName();
  os::NamedSharedBlock block;
  ASSERT_EQ(block.open(name, sizeof(Layout), CountingInit().get()), 0);
  // A fresh name shows that the refusal comes from the object being attached already, not from the
  // name.
  EXPECT_EQ(block.open(uniqueBlockName(), sizeof(Layout), CountingInit().get()), -1);
  EXPECT_EQ(block.name(), name);
}

TEST(NamedSharedBlockTest, FailingInitialiserLeavesTheBlockForTheNextAttacher) {
  const std::string name = uniqueBlockName();
  os::NamedSharedBlock block;
  EXPECT_EQ(block.open(name, sizeof(Layout),
                       [](void* memory) {
                         // Leaves a trace before failing: the next attach must find zeroes, not
                         // this 99.
                         static_cast<Layout*>(memory)->value = 99;
                         return false;
                       }),
            -1);
  EXPECT_FALSE(block.isOpen());
  EXPECT_FALSE(shmNameExists(name));

  CountingInit init;
  ASSERT_EQ(block.open(name, sizeof(Layout), init.get()), 0);
  EXPECT_EQ(init.runs, 1);
  EXPECT_TRUE(init.sawZeroes);
}

TEST(NamedSharedBlockTest, BlockWhoseAttachersWereKilledIsInitialisedAgain) {
  const std::string name = uniqueBlockName();
  {
    AttachedChild child(name, 5);
    ASSERT_TRUE(child.waitAttached());
    child.killAndReap();
  }
  // Nobody removed the name, but nobody uses the block either.
  EXPECT_TRUE(shmNameExists(name));
  CountingInit init;
  os::NamedSharedBlock block;
  // The result is 0 although the name was still there: what counts is a living attacher, not the
  // name. The child's magic and its 5 must be wiped before the initialiser runs.
  ASSERT_EQ(block.open(name, sizeof(Layout), init.get()), 0);
  EXPECT_EQ(init.runs, 1);
  EXPECT_TRUE(init.sawZeroes);
  block.close();
  EXPECT_FALSE(shmNameExists(name));
}

TEST(NamedSharedBlockTest, KilledAttacherDoesNotKeepTheBlockAlive) {
  const std::string name = uniqueBlockName();
  os::NamedSharedBlock block;
  ASSERT_EQ(block.open(name, sizeof(Layout), CountingInit().get()), 0);
  {
    AttachedChild child(name, 5);
    ASSERT_TRUE(child.waitAttached());
    EXPECT_EQ(layoutOf(block).value, 5u);
    child.killAndReap();
  }
  os::NamedSharedBlock joined;
  // The parent is still attached, so this joins and finds the dead child's 5.
  ASSERT_EQ(joined.open(name, sizeof(Layout), CountingInit().get()), 1);
  EXPECT_EQ(layoutOf(joined).value, 5u);
  joined.close();
  block.close();
  // The child never closed its attachment, yet the parent's close is the last one and removes the
  // name.
  EXPECT_FALSE(shmNameExists(name));
}

// Whether or not the copy locked first, and so became an attacher of its own.
TEST(NamedSharedBlockTest, ForkedCopyClosingLeavesTheParentAttached) {
  for (const bool lockFirst : {false, true}) {
    SCOPED_TRACE(lockFirst);
    const std::string name = uniqueBlockName();
    os::NamedSharedBlock block;
    ASSERT_EQ(block.open(name, sizeof(Layout), CountingInit().get()), 0);
    // Held across the fork, so the checks below can tell whether the copy's close released it.
    ASSERT_EQ(block.lock(0), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The copy reports through its exit status and leaves by _exit, so neither the test framework
    // nor any destructor runs in it.
    if (pid == 0) {
      // The parent's lock is not the copy's; a lock of its own excludes it.
      const bool excluded = !lockFirst || block.lock(0) == -1;
      block.close();
      ::_exit(block.isOpen() || !excluded ? 1 : 0);
    }
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 3000 && !reaped; ++i) {  // at most 30 s
      reaped = ::waitpid(pid, &status, WNOHANG) == pid;
      if (!reaped) ::usleep(10000);
    }
    // A copy that hangs is killed, which makes WIFEXITED false and fails the check below instead
    // of blocking the test.
    if (!reaped) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_TRUE(shmNameExists(name));
    os::NamedSharedBlock joined;
    EXPECT_EQ(joined.open(name, sizeof(Layout), CountingInit().get()), 1);
    // The parent's lock must have survived the copy's close; the same call succeeds once the
    // parent unlocks.
    EXPECT_EQ(joined.lock(0), -1);
    block.unlock();
    EXPECT_EQ(joined.lock(0), 0);
  }
}

TEST(NamedSharedBlockTest, ConcurrentAttachAndDetachNeverSplitTheBlock) {
  // Attaches racing with last detaches. Each initialisation stamps the block
  // with a new generation; everyone attached at the same moment must see the
  // same one, or someone joined a removed block or a second one.
  const std::string name = uniqueBlockName();
  constexpr int kThreads = 4;
  constexpr int kRounds = 200;
  std::atomic<uint32_t> lastGeneration{0};
  std::mutex attachedGuard;
  std::map<uint32_t, int> attachedByGeneration;  // guarded by attachedGuard
  std::atomic<int> failures{0};
  std::atomic<int> uninitialised{0};
  std::atomic<int> splits{0};
  const os::NamedSharedBlock::Initializer stamp = [&lastGeneration](void* memory) {
    auto* layout = static_cast<Layout*>(memory);
    layout->magic = kMagic;
    // Generations start at 1, so the 0 of an unset or short block is not a valid one.
    layout->value = ++lastGeneration;
    return true;
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        os::NamedSharedBlock block;
        if (block.open(name, sizeof(Layout), stamp) < 0) {
          ++failures;
          continue;
        }
        const Layout layout = layoutOf(block);
        if (layout.magic != kMagic) ++uninitialised;
        const uint32_t generation = layout.value;
        {
          // Comparing and registering happen under one guard, so of two threads attached together
          // the later one sees the earlier one's entry. Counts drop to 0 without being erased,
          // hence the test for more than 0.
          std::lock_guard<std::mutex> lock(attachedGuard);
          for (const auto& entry : attachedByGeneration) {
            if (entry.second > 0 && entry.first != generation) ++splits;
          }
          ++attachedByGeneration[generation];
        }
        std::this_thread::yield();
        {
          // Must come before close(): after the last detach another thread may start a new
          // generation, and an entry still counted here would then look like a split.
          std::lock_guard<std::mutex> lock(attachedGuard);
          --attachedByGeneration[generation];
        }
        block.close();
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(uninitialised.load(), 0);
  EXPECT_EQ(splits.load(), 0);
  EXPECT_FALSE(shmNameExists(name));
}

}  // namespace
