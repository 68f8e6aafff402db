// The walk that names the program's file where /proc cannot, at each bound
// of its room: the caller's buffer for the path and the walk's own for what
// is left to walk, each allocated at exactly the size a case gives it, so
// that a step one byte past either, read or write, is seen by
// AddressSanitizer (the sanitize preset).
#include "posix_path.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A folder of the test's own, entered for the relative cases.
class PathWalkTest : public ::testing::Test {
protected:
  void SetUp() override {
    const char* base = std::getenv("TMPDIR");
    Root = std::string(base ? base : "/tmp") + "/ctrlfilter-walk-XXXXXX";
    ASSERT_NE(mkdtemp(Root.data()), nullptr) << std::strerror(errno);
    // As the kernel names it: no link on the way.
    char real[4096];
    ASSERT_NE(realpath(Root.c_str(), real), nullptr);
    Root = real;
    ASSERT_EQ(mkdir((Root + "/d").c_str(), 0700), 0);
    WriteFile(Root + "/d/prog");
    ASSERT_NE(getcwd(Was, sizeof Was), nullptr);
  }
  void TearDown() override {
    ASSERT_EQ(chdir(Was), 0);
    for (const std::string& made : Made) {
      unlink(made.c_str());
    }
    unlink((Root + "/d/prog").c_str());
    rmdir((Root + "/d").c_str());
    rmdir(Root.c_str());
  }
  void WriteFile(const std::string& path) {
    FILE* file = std::fopen(path.c_str(), "w");
    ASSERT_NE(file, nullptr);
    std::fclose(file);
  }
  void Link(const std::string& text, const std::string& at) {
    ASSERT_EQ(symlink(text.c_str(), at.c_str()), 0) << at << ": " << std::strerror(errno);
    Made.push_back(at);
  }

  std::string Root;
  std::vector<std::string> Made;
  char Was[4096]{};
};

// One walk of path into exactly room bytes, walking in exactly pendingRoom
// bytes; gives what out holds when the walk succeeds, or nothing.
struct Walked {
  bool Resolved = false;
  std::string Path;
};

Walked Walk(const std::string& path, std::size_t room, std::size_t pendingRoom) {
  auto out = std::make_unique<char[]>(room);
  auto pending = std::make_unique<char[]>(pendingRoom);
  Walked walked;
  walked.Resolved = ResolvePath(path.c_str(), out.get(), room, pending.get(), pendingRoom);
  if (walked.Resolved) {
    walked.Path.assign(out.get(), strnlen(out.get(), room));
  }
  return walked;
}

constexpr std::size_t Wide = 4096;

TEST_F(PathWalkTest, PathThatFillsTheRoomOfWhatIsLeftToWalk) {
  const std::string path = Root + "/d/./prog";
  const std::string named = Root + "/d/prog";
  // The path and its terminator exactly, and one byte short.
  Walked fits = Walk(path, Wide, path.size() + 1);
  EXPECT_TRUE(fits.Resolved);
  EXPECT_EQ(fits.Path, named);
  EXPECT_FALSE(Walk(path, Wide, path.size()).Resolved);
}

TEST_F(PathWalkTest, NameThatFillsTheCallersRoom) {
  const std::string path = Root + "/d/../d/prog";
  const std::string named = Root + "/d/prog";
  Walked fits = Walk(path, named.size() + 1, Wide);
  EXPECT_TRUE(fits.Resolved);
  EXPECT_EQ(fits.Path, named);
  EXPECT_FALSE(Walk(path, named.size(), Wide).Resolved);
}

TEST_F(PathWalkTest, LinkTextThatFillsTheRoomOfWhatIsLeftToWalk) {
  // A link in the middle of the path: its text takes the place of its name
  // before what is left ("/prog").
  const std::string text = Root + "/./d";
  Link(text, Root + "/l");
  const std::string path = Root + "/l/prog";
  const std::string left = "/prog";
  Walked fits = Walk(path, Wide, text.size() + left.size() + 1);
  EXPECT_TRUE(fits.Resolved);
  EXPECT_EQ(fits.Path, Root + "/d/prog");
  EXPECT_FALSE(Walk(path, Wide, text.size() + left.size()).Resolved);
}

TEST_F(PathWalkTest, RelativeLinkAtTheEndThatFillsBothRooms) {
  // The last part a relative link: nothing is left after its text.
  Link("prog", Root + "/d/p");
  const std::string path = Root + "/d/p";
  const std::string named = Root + "/d/prog";
  Walked fits = Walk(path, named.size() + 1, path.size() + 1);
  EXPECT_TRUE(fits.Resolved);
  EXPECT_EQ(fits.Path, named);
  EXPECT_FALSE(Walk(path, named.size(), path.size() + 1).Resolved);
}

TEST_F(PathWalkTest, RelativePathFromAFolderThatFillsTheCallersRoom) {
  ASSERT_EQ(chdir((Root + "/d").c_str()), 0);
  const std::string named = Root + "/d/prog";
  Walked fits = Walk("prog", named.size() + 1, 5);
  EXPECT_TRUE(fits.Resolved);
  EXPECT_EQ(fits.Path, named);
  // The folder alone and its terminator fit, the name after it not; then
  // the folder without its terminator.
  EXPECT_FALSE(Walk("prog", named.size(), 5).Resolved);
  const std::size_t folder = Root.size() + 2;
  EXPECT_FALSE(Walk("prog", folder + 1, 5).Resolved);
  EXPECT_FALSE(Walk("prog", folder, 5).Resolved);
}

TEST_F(PathWalkTest, PathThatCannotBeFollowedIsNoName) {
  EXPECT_FALSE(Walk(Root + "/missing/prog", Wide, Wide).Resolved);
  Link("loop", Root + "/loop");
  EXPECT_FALSE(Walk(Root + "/loop", Wide, Wide).Resolved);
}

} // namespace
