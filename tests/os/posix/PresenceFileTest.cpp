// The plug-in's look at an agent's presence file: only a regular file of a
// trusted owner, writable by nobody else, with a write lock held on it now,
// counts; whatever else is at the path counts as missing.

#include "os/PresenceFile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "os/posix/UniqueFd.h"
#include "support/posix/ForkedChild.h"
#include "support/Scratch.h"

namespace {

// An uid nobody lists among the trusted ones in these tests.
constexpr uid_t kStrangerUid = 4242;

bool lock(int fd, short type) {
  struct flock request {};
  request.l_type = type;
  request.l_whence = SEEK_SET;
  return ::fcntl(fd, F_OFD_SETLK, &request) == 0;
}

// What a test puts at the path; the descriptors it opens stay open (and
// their locks held) until the case ends.
struct Scene {
  std::string dir;
  std::string path;
  std::vector<os::UniqueFd> held;

  // A regular file of the given mode, whatever the umask.
  int file(mode_t mode) {
    os::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, mode));
    EXPECT_TRUE(fd.valid());
    EXPECT_EQ(::fchmod(fd.get(), mode), 0);
    held.push_back(std::move(fd));
    return held.back().get();
  }
  void writeLocked(int fd) { EXPECT_TRUE(lock(fd, F_WRLCK)); }
  // A second, read-only description of the file, read-locked.
  void readLocked() {
    os::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_TRUE(lock(fd.get(), F_RDLCK));
    held.push_back(std::move(fd));
  }
};

struct PresenceCase {
  const char* name;
  std::function<void(Scene&)> build;
  bool held;
  bool needsRoot = false;  // to give a file away
};

void PrintTo(const PresenceCase& c, std::ostream* out) { *out << c.name; }

class PresenceFileTest : public ::testing::TestWithParam<PresenceCase> {};

TEST_P(PresenceFileTest, CountsOnlyAHeldLockOnATrustedFile) {
  if (GetParam().needsRoot && ::geteuid() != 0) GTEST_SKIP() << "giving a file away needs root";
  testhost::TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  Scene scene{dir.path(), dir.path() + "/abcd1Condition", {}};
  GetParam().build(scene);
  EXPECT_EQ(os::presenceHeld(scene.path), GetParam().held);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, PresenceFileTest,
    ::testing::Values(
        PresenceCase{"Locked", [](Scene& s) { s.writeLocked(s.file(0644)); }, true},
        PresenceCase{"LockedOwnerOnly", [](Scene& s) { s.writeLocked(s.file(0600)); }, true},
        PresenceCase{"NoFile", [](Scene&) {}, false},
        // What a killed agent leaves behind.
        PresenceCase{"NotLocked", [](Scene& s) { s.file(0644); }, false},
        // Anyone who may read the file can take one.
        PresenceCase{"ReadLockOnly",
                     [](Scene& s) {
                       s.file(0644);
                       s.readLocked();
                     },
                     false},
        // Anyone who may write it could hold the lock for a dead agent.
        PresenceCase{"OthersMayWrite", [](Scene& s) { s.writeLocked(s.file(0666)); }, false},
        PresenceCase{"GroupMayWrite", [](Scene& s) { s.writeLocked(s.file(0664)); }, false},
        PresenceCase{"SymbolicLinkToALockedFile",
                     [](Scene& s) {
                       const std::string real = s.path;
                       s.path = s.dir + "/elsewhere";
                       s.writeLocked(s.file(0644));
                       EXPECT_EQ(::symlink(s.path.c_str(), real.c_str()), 0);
                       s.path = real;
                     },
                     false},
        PresenceCase{"Directory", [](Scene& s) { EXPECT_EQ(::mkdir(s.path.c_str(), 0755), 0); }, false},
        // Would block an open for reading for good.
        PresenceCase{"Fifo", [](Scene& s) { EXPECT_EQ(::mkfifo(s.path.c_str(), 0644), 0); }, false},
        PresenceCase{"UntrustedOwner",
                     [](Scene& s) {
                       const int fd = s.file(0644);
                       EXPECT_EQ(::fchown(fd, kStrangerUid, kStrangerUid), 0);
                       s.writeLocked(fd);
                     },
                     false, true},
        PresenceCase{"RootOwned",
                     [](Scene& s) {
                       const int fd = s.file(0644);
                       EXPECT_EQ(::fchown(fd, 0, 0), 0);
                       s.writeLocked(fd);
                     },
                     true, true}),
    [](const ::testing::TestParamInfo<PresenceCase>& info) { return std::string(info.param.name); });

TEST(PresenceFileProcessTest, HeldByAnotherProcessUntilItIsKilled) {
  testhost::TempDir dir;
  const std::string path = dir.path() + "/abcd2Condition";
  testhost::ForkedChild agent([&](testhost::ForkedChild::Child& child) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0 || ::fchmod(fd, 0644) != 0 || !lock(fd, F_WRLCK)) child.fail();
    child.readyAndWait();
  });
  ASSERT_TRUE(agent.waitReady());
  EXPECT_TRUE(os::presenceHeld(path));
  // Looking does not disturb the lock.
  EXPECT_TRUE(os::presenceHeld(path));
  agent.killAndReap();
  struct stat left {};
  ASSERT_EQ(::lstat(path.c_str(), &left), 0);
  EXPECT_FALSE(os::presenceHeld(path));
}

}  // namespace
