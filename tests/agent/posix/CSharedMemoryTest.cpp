/*
 * Exercises CSharedMemory against real POSIX shared memory objects. The fixture gives each test
 * its own block name in two forms: the "Global\" one passed to create, and the "/" one through
 * which the test reaches the same object with shm_open. makeForeign plays the other party, so what
 * create, map and read report can be compared with what is really under the name. A create that
 * makes the block returns 0, one that opens an existing block returns 1, and a refused one returns
 * -1. Whether close removes the name depends on that first answer.
 */
#include "agent/CSharedMemory.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "os/posix/TrustedUsers.h"

namespace Pelvane {
namespace Ortolan {
namespace {

// The size the tests ask for. Foreign blocks are made around it, for example 17 bytes or 4096, to
// reach both sides of the size check.
constexpr uint32_t kBlockSize = 18;
constexpr uint32_t kOtherUid = 65534;

// A block name for the test and its system form; whatever the test leaves
// under that name is removed at the end.
class CSharedMemoryTest : public ::testing::Test {
 protected:
  // The process id keeps apart test programs that run at the same time, and the counter keeps
  // apart the tests of one program. A shared memory object outlives its process, so a reused name
  // could show one test the block of another.
  CSharedMemoryTest() {
    static std::atomic<int> counter{0};
    const std::string base =
        "OrtolanTest.Shm." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    mName = "Global\\" + base;
    mSystemName = "/" + base;
  }
  // Runs after a failed assertion too. Unlinking a name that is already gone merely returns an
  // error, which is ignored.
  ~CSharedMemoryTest() override { ::shm_unlink(mSystemName.c_str()); }

  bool exists() const {
    const int fd = ::shm_open(mSystemName.c_str(), O_RDONLY, 0);
    // Any failure to open counts as missing, a refused permission included.
    if (fd < 0) return false;
    ::close(fd);
    return true;
  }

  // Stat of the object under the name; st_nlink 0 when it is missing.
  struct stat describe() const {
    struct stat st {};
    const int fd = ::shm_open(mSystemName.c_str(), O_RDONLY, 0);
    if (fd >= 0) {
      ::fstat(fd, &st);
      ::close(fd);
    }
    return st;
  }

  // Creates the object as another party would, `size` bytes starting with
  // `content`; returns its descriptor (the caller closes it) or -1.
  int makeForeign(uint32_t size, const std::string& content) const {
    // O_EXCL makes this fail when the name is taken, so a test cannot mistake a leftover for its
    // own block. The umask still cuts the mode, so a test that depends on certain bits sets them
    // with fchmod.
    const int fd = ::shm_open(mSystemName.c_str(), O_RDWR | O_CREAT | O_EXCL, 0666);
    if (fd < 0) return -1;
    // A new object has size 0. ftruncate sets the size and fills it with zeros, and those zeros
    // end the text that later checks compare as a C string.
    if (::ftruncate(fd, size) != 0 ||
        (!content.empty() && ::pwrite(fd, content.data(), content.size(), 0) !=
                                 static_cast<ssize_t>(content.size()))) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string mName;
  std::string mSystemName;
};

// An object that already holds a block answers -1 to a further create, even for the same name.
// After close there is nothing left to map.
TEST_F(CSharedMemoryTest, CreatesAnUnusedNameOnceAndRemovesItAtClose) {
  CSharedMemory memory;
  ASSERT_EQ(0, memory.create(mName, kBlockSize));
  EXPECT_TRUE(exists());
  EXPECT_EQ(static_cast<off_t>(kBlockSize), describe().st_size);
  EXPECT_EQ(-1, memory.create(mName, kBlockSize));

  memory.close();
  EXPECT_FALSE(exists());
  EXPECT_EQ(nullptr, memory.view());
  EXPECT_FALSE(memory.map());
}

TEST_F(CSharedMemoryTest, CreatedBlockIsOpenToEveryAccountWhateverTheUmask) {
  // A umask of 077 would cut 0666 down to 0600, so finding 0666 shows that the umask does not
  // decide the final mode. The umask belongs to the whole process and is put back before the first
  // assertion can leave the test.
  const mode_t previous = ::umask(077);
  CSharedMemory memory;
  const int32_t result = memory.create(mName, kBlockSize);
  ::umask(previous);
  ASSERT_EQ(0, result);
  EXPECT_EQ(0666u, describe().st_mode & 0777u);
}

TEST_F(CSharedMemoryTest, OpensAnExistingBlockAndLeavesItAtClose) {
  const int foreign = makeForeign(kBlockSize, "10.1.2.3");
  ASSERT_GE(foreign, 0);
  CSharedMemory memory;
  ASSERT_EQ(1, memory.create(mName, kBlockSize));
  ASSERT_TRUE(memory.map());
  ASSERT_NE(nullptr, memory.view());
  EXPECT_TRUE(memory.map()) << "a second map keeps the view";
  EXPECT_STREQ("10.1.2.3", static_cast<const char*>(memory.view()));

  // The view is the block itself, not a copy.
  static_cast<uint8_t*>(memory.view())[16] = 0x34;
  // Reads through the other party's descriptor, so the byte can only have come through the
  // mapping.
  uint8_t seen = 0;
  ASSERT_EQ(1, ::pread(foreign, &seen, 1, 16));
  EXPECT_EQ(0x34, seen);

  EXPECT_TRUE(memory.unmap());
  EXPECT_EQ(nullptr, memory.view());
  EXPECT_FALSE(memory.unmap());
  memory.close();
  EXPECT_TRUE(exists());
  ::close(foreign);
}

// A master's block is writable by its owner alone: an account that may only
// read it still opens, reads and maps it, read-only.
TEST_F(CSharedMemoryTest, ABlockThisAccountMayOnlyReadIsOpenedAndReadReadOnly) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to read as a second account";
  const int owned = makeForeign(kBlockSize, "10.1.2.3");
  ASSERT_GE(owned, 0);
  ASSERT_EQ(0, ::fchmod(owned, 0644));
  ::close(owned);
  // The switch of account happens in a child because giving up all three user ids cannot be
  // undone, and the test process has to stay root.
  const pid_t child = ::fork();
  if (child == 0) {
    // Exit codes name the step that failed.
    if (::setresgid(kOtherUid, kOtherUid, kOtherUid) != 0 || ::setresuid(kOtherUid, kOtherUid, kOtherUid) != 0) {
      ::_exit(10);
    }
    CSharedMemory memory;
    if (memory.create(mName, kBlockSize) != 1) ::_exit(11);
    char content[kBlockSize] = {};
    if (!memory.read(content, kBlockSize) || std::strcmp(content, "10.1.2.3") != 0) ::_exit(12);
    if (!memory.map() || std::strcmp(static_cast<const char*>(memory.view()), "10.1.2.3") != 0) ::_exit(13);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  int status = -1;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal, for instance by a fault while reading the view, fails here instead
  // of passing for an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 10) GTEST_SKIP() << "cannot switch to uid 65534 here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "step that failed: " << WEXITSTATUS(status);
}

TEST_F(CSharedMemoryTest, OnlyTheCreatorRemovesTheName) {
  CSharedMemory creator;
  CSharedMemory opener;
  ASSERT_EQ(0, creator.create(mName, kBlockSize));
  ASSERT_EQ(1, opener.create(mName, kBlockSize));
  opener.close();
  EXPECT_TRUE(exists());
  creator.close();
  EXPECT_FALSE(exists());
}

TEST_F(CSharedMemoryTest, CloseLeavesABlockThatReplacedOursUnderTheName) {
  CSharedMemory memory;
  ASSERT_EQ(0, memory.create(mName, kBlockSize));
  // Takes the name away behind the object's back, so that another block can stand under it. A
  // close that unlinked by name alone would remove that stranger.
  ASSERT_EQ(0, ::shm_unlink(mSystemName.c_str()));
  const int replacement = makeForeign(kBlockSize, "");
  ASSERT_GE(replacement, 0);
  memory.close();
  EXPECT_TRUE(exists());
  ::close(replacement);
}

TEST_F(CSharedMemoryTest, MapRefusesABlockShorterThanAsked) {
  // Sizes 0, 4 and 17 against the 18 asked for. create still opens the block and returns 1; the
  // shortage shows only at map. Touching a page wholly past the end of an object raises SIGBUS.
  for (uint32_t foreignSize : {0u, 4u, kBlockSize - 1}) {
    const int foreign = makeForeign(foreignSize, "");
    ASSERT_GE(foreign, 0);
    CSharedMemory memory;
    ASSERT_EQ(1, memory.create(mName, kBlockSize)) << foreignSize;
    EXPECT_FALSE(memory.map()) << foreignSize;
    EXPECT_EQ(nullptr, memory.view());
    // This close leaves the name in place because the block was only opened. The test unlinks it
    // itself, or the O_EXCL in the next round's makeForeign would fail.
    memory.close();
    ::close(foreign);
    ::shm_unlink(mSystemName.c_str());
  }
}

TEST_F(CSharedMemoryTest, MapTakesALargerBlock) {
  const int foreign = makeForeign(4096, "x");
  ASSERT_GE(foreign, 0);
  CSharedMemory memory;
  ASSERT_EQ(1, memory.create(mName, kBlockSize));
  EXPECT_TRUE(memory.map());
  memory.close();
  ::close(foreign);
}

TEST_F(CSharedMemoryTest, ReadCopiesAWholeBlockAndTakesAShortOneForMissing) {
  const struct {
    uint32_t size;
    bool whole;
  } cases[] = {{0, false}, {1, false}, {kBlockSize - 1, false}, {kBlockSize, true}, {4096, true}};
  // 8 characters, 8 zero bytes and 2 more bytes make exactly the 18 of kBlockSize.
  const std::string content = std::string("10.1.2.3") + std::string(8, '\0') + "\x34\x12";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    // Cuts the content to the block: size 1 gets "1", size 17 loses the last byte, and 4096 gets
    // all 18 bytes followed by zeros.
    const int foreign = makeForeign(c.size, content.substr(0, std::min<size_t>(c.size, content.size())));
    ASSERT_GE(foreign, 0);
    CSharedMemory memory;
    ASSERT_EQ(1, memory.create(mName, kBlockSize));
    uint8_t seen[kBlockSize];
    // A filler that does not occur in the content, so a match below must come from read.
    std::memset(seen, 0xEE, sizeof seen);
    EXPECT_EQ(c.whole, memory.read(seen, kBlockSize));
    if (c.whole) {
      EXPECT_EQ(0, std::memcmp(seen, content.data(), kBlockSize));
    }
    EXPECT_EQ(nullptr, memory.view()) << "reading maps nothing";
    memory.close();
    ::close(foreign);
    ::shm_unlink(mSystemName.c_str());
  }
}

TEST_F(CSharedMemoryTest, BlockShrunkAfterOpeningReadsAsMissingWithoutAFault) {
  const int foreign = makeForeign(kBlockSize, "10.1.2.3");
  ASSERT_GE(foreign, 0);
  CSharedMemory memory;
  ASSERT_EQ(1, memory.create(mName, kBlockSize));
  uint8_t seen[kBlockSize];
  ASSERT_TRUE(memory.read(seen, kBlockSize));
  // Shrinks to 16 bytes, then to 0, while the block stays open. The size seen at create is
  // therefore not enough: read has to notice the present one at each call.
  for (off_t shrunk : {off_t{kBlockSize - 2}, off_t{0}}) {
    ASSERT_EQ(0, ::ftruncate(foreign, shrunk));
    EXPECT_FALSE(memory.read(seen, kBlockSize)) << shrunk;
  }
  ASSERT_EQ(0, ::ftruncate(foreign, kBlockSize));
  EXPECT_TRUE(memory.read(seen, kBlockSize)) << "grown again";
  memory.close();
  ::close(foreign);
}

TEST_F(CSharedMemoryTest, ReadRefusesWithoutABlockOrBeyondItsSize) {
  CSharedMemory memory;
  // One byte more than the block, so the oversized request below fits the buffer and is refused
  // because of the block.
  uint8_t seen[kBlockSize + 1];
  EXPECT_FALSE(memory.read(seen, kBlockSize));
  ASSERT_EQ(0, memory.create(mName, kBlockSize));
  EXPECT_TRUE(memory.read(seen, kBlockSize));
  EXPECT_FALSE(memory.read(seen, kBlockSize + 1));
  EXPECT_FALSE(memory.read(seen, 0));
  memory.close();
  EXPECT_FALSE(memory.read(seen, kBlockSize));
}

TEST_F(CSharedMemoryTest, BlockOfAnUntrustedOwnerCountsAsMissing) {
  if (::geteuid() != 0) GTEST_SKIP() << "handing an object to another account needs root";
  if (os::isTrustedUid(kOtherUid)) GTEST_SKIP() << "uid " << kOtherUid << " is trusted here";
  const int foreign = makeForeign(kBlockSize, "6.6.6.6");
  ASSERT_GE(foreign, 0);
  ASSERT_EQ(0, ::fchown(foreign, kOtherUid, kOtherUid));

  CSharedMemory memory;
  // Returns 0 although the name is taken, so 0 does not prove that a block is held. The failing
  // map is what tells the two cases apart.
  EXPECT_EQ(0, memory.create(mName, kBlockSize));
  EXPECT_FALSE(memory.map()) << "holds nothing";
  EXPECT_EQ(nullptr, memory.view());
  // Nothing held, so trying again is allowed and sees the same.
  EXPECT_EQ(0, memory.create(mName, kBlockSize));
  memory.close();
  EXPECT_TRUE(exists()) << "a block it did not make is never removed";
  ::close(foreign);
}

TEST_F(CSharedMemoryTest, RefusedRequests) {
  CSharedMemory memory;
  EXPECT_EQ(-1, memory.create(mName, 0));
  EXPECT_FALSE(exists());
  // The prefix becomes the leading slash, which leaves a second slash inside the system name.
  EXPECT_EQ(-1, memory.create("Global\\Ortolan/Bad", kBlockSize));
  EXPECT_FALSE(memory.map());
  EXPECT_FALSE(memory.unmap());
  memory.close();
  // Still fresh after the refusals.
  EXPECT_EQ(0, memory.create(mName, kBlockSize));
}

TEST_F(CSharedMemoryTest, EndOfLifeUnmapsAndClosesWhatIsStillHeld) {
  {
    CSharedMemory memory;
    ASSERT_EQ(0, memory.create(mName, kBlockSize));
    ASSERT_TRUE(memory.map());
  }
  EXPECT_FALSE(exists());

  const int foreign = makeForeign(kBlockSize, "");
  ASSERT_GE(foreign, 0);
  {
    CSharedMemory memory;
    ASSERT_EQ(1, memory.create(mName, kBlockSize));
    ASSERT_TRUE(memory.map());
  }
  EXPECT_TRUE(exists());
  ::close(foreign);
}

TEST_F(CSharedMemoryTest, ConcurrentCallsOnOneObjectSeeOneBlockAndOneView) {
  constexpr int kThreads = 6;
  CSharedMemory memory;
  std::atomic<int> created{0};
  std::atomic<int> refused{0};
  // Sized before the threads start, and each thread writes only its own slot, so the vector needs
  // no lock.
  std::vector<void*> views(kThreads, nullptr);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      const int32_t result = memory.create(mName, kBlockSize);
      if (result == 0) ++created;
      if (result == -1) ++refused;
      // Whichever thread created it, the block is held once create returned.
      if (memory.map()) views[t] = memory.view();
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(1, created.load());
  EXPECT_EQ(kThreads - 1, refused.load());
  // Together with the null check below, this shows that all six threads mapped and got the same
  // address.
  for (void* view : views) EXPECT_EQ(views[0], view);
  EXPECT_NE(nullptr, views[0]);
  EXPECT_TRUE(memory.unmap());
  memory.close();
  EXPECT_FALSE(exists());
}

}  // namespace
}  // namespace Ortolan
}  // namespace Pelvane
