/*
 * Checks the file helpers against a scratch folder. It covers how inspect_entry and inspect_target
 * classify a path without and with following links, and that open_no_follow refuses links, does
 * not wait on a fifo and sets close-on-exec. It also covers how read_at_most keeps to its limit,
 * how UniqueFd hands over ownership, how containment compares paths component by component, how
 * canonical paths are resolved and how a path with invalid bytes is shown. Each result is a
 * std::expected, so each case states either a kind or an errno value and compares the whole
 * result.
 */
#include "platform/file_info.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// One entry of every kind, and links to some of them.
class FileInfoTest : public ::testing::Test {
 protected:
  // Builds the entries for each test: a file holding "content", a folder and a fifo. It adds links
  // to the file and the folder, a link to a name that does not exist, and a link named "loop" that
  // points at itself, so resolving it fails with ELOOP. Link targets are relative, so they resolve
  // inside dir_.
  FileInfoTest() {
    write_file(dir_ / "file", "content");
    fs::create_directory(dir_ / "folder");
    ::mkfifo((dir_ / "fifo").c_str(), 0600);
    fs::create_symlink("file", dir_ / "link-file");
    fs::create_symlink("folder", dir_ / "link-folder");
    fs::create_symlink("nowhere", dir_ / "dangling");
    fs::create_symlink("loop", dir_ / "loop");
  }
  TempDir dir_;
};

// inspect_entry reports the entry itself, so every link is kLink, while inspect_target follows
// links. Absence is kMissing, whether the name is missing, its parent is missing or its parent is
// a file. Only other failures stay errors: ELOOP from following the self link, ENAMETOOLONG for a
// 300-character component and EINVAL for an embedded NUL.
TEST_F(FileInfoTest, InspectsTheEntryOrItsTarget) {
  struct Case {
    fs::path path;
    std::expected<EntryKind, int> entry;
    std::expected<EntryKind, int> target;
  };
  // Wraps an errno value as the unexpected side, so error cases fit the same std::expected fields
  // as kinds.
  const auto err = [](int e) { return std::unexpected(e); };
  const std::vector<Case> cases = {
      {dir_ / "file", EntryKind::kRegular, EntryKind::kRegular},
      {dir_ / "folder", EntryKind::kDirectory, EntryKind::kDirectory},
      {dir_ / "fifo", EntryKind::kOther, EntryKind::kOther},
      {dir_ / "link-file", EntryKind::kLink, EntryKind::kRegular},
      {dir_ / "link-folder", EntryKind::kLink, EntryKind::kDirectory},
      {dir_ / "dangling", EntryKind::kLink, EntryKind::kMissing},
      {dir_ / "loop", EntryKind::kLink, err(ELOOP)},
      {dir_ / "missing", EntryKind::kMissing, EntryKind::kMissing},
      {dir_ / "missing/below", EntryKind::kMissing, EntryKind::kMissing},
      {dir_ / "file/below", EntryKind::kMissing, EntryKind::kMissing},
      {dir_ / std::string(300, 'x'), err(ENAMETOOLONG), err(ENAMETOOLONG)},
      // Cut at the NUL this would be "file": a path with a NUL names nothing.
      {dir_.path() / std::string("file\0x", 6), err(EINVAL), err(EINVAL)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    EXPECT_EQ(inspect_entry(c.path), c.entry);
    EXPECT_EQ(inspect_target(c.path), c.target);
  }
}

// A link, even a dangling one, fails with ELOOP rather than being opened or reporting ENOENT. The
// fifo opens at once with no writer. Each descriptor that opens carries FD_CLOEXEC and no longer
// has O_NONBLOCK set.
TEST_F(FileInfoTest, OpenNeverFollowsALinkNorBlocks) {
  struct Case {
    fs::path path;
    // kind is only checked when error is 0; error cases leave it at its default.
    int error;  // 0: opens
    EntryKind kind = EntryKind::kRegular;
  };
  const std::vector<Case> cases = {
      {dir_ / "file", 0, EntryKind::kRegular},
      {dir_ / "folder", 0, EntryKind::kDirectory},
      {dir_ / "fifo", 0, EntryKind::kOther},  // without a writer: does not wait for one
      {dir_ / "link-file", ELOOP},
      {dir_ / "dangling", ELOOP},
      {dir_ / "missing", ENOENT},
      {dir_.path() / std::string("file\0x", 6), EINVAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto fd = open_no_follow(c.path, O_RDONLY);
    if (c.error != 0) {
      ASSERT_FALSE(fd);
      EXPECT_EQ(fd.error(), c.error);
      continue;
    }
    ASSERT_TRUE(fd) << fd.error();
    EXPECT_EQ(inspect_fd(fd->get()), c.kind);
    const int fd_flags = ::fcntl(fd->get(), F_GETFD);
    EXPECT_TRUE(fd_flags & FD_CLOEXEC);
    EXPECT_FALSE(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK) << "cleared once open";
  }
  // Reading the fixture's content back shows the descriptor is usable, not merely open.
  auto fd = open_no_follow(dir_ / "file", O_RDONLY);
  ASSERT_TRUE(fd);
  EXPECT_EQ(read_all(fd->get()), "content");

  // A link is not followed by a creating open either.
  EXPECT_EQ(error_of(open_no_follow(dir_ / "dangling", O_WRONLY | O_CREAT)), ELOOP);
  // The dangling link points at "nowhere". Had the creating open followed it, that file would now
  // exist, so its absence shows nothing was created through the link.
  EXPECT_FALSE(fs::exists(dir_ / "nowhere"));
}

// read_at_most must return exactly the first min(size, limit) bytes. With 200000 bytes and a limit
// of 131073, which is 2 × 65536 + 1, the limit falls one byte into a third buffer. With 131072
// bytes, one short of the limit, the end of the file stops the read instead.
TEST(ReadAtMost, StopsAtTheLimitOrTheEnd) {
  TempDir dir;
  struct Case {
    std::size_t size;
    std::size_t limit;
  };
  // Sizes on both sides of the limit, and beyond one read buffer of 64 KiB.
  const std::vector<Case> cases = {
      {0, 0},  {0, 10},          {9, 10},          {10, 10},         {11, 10},
      {10, 0}, {200000, 131073}, {131073, 131073}, {131072, 131073},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes, limit " + std::to_string(c.limit));
    std::string content(c.size, '\0');
    // A repeating a-to-z pattern makes a misplaced or repeated chunk show up, which a uniform fill
    // would hide.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
    write_file(dir / "data", content);
    auto fd = open_no_follow(dir / "data", O_RDONLY);
    ASSERT_TRUE(fd);
    auto read = read_at_most(fd->get(), c.limit);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, content.substr(0, c.limit));
  }
}

// Both writes land before the writer closes at the end of the block, so the reader sees six bytes
// and then end of file. The first call takes five bytes and leaves one behind. The second gets the
// lone "f" and stops at end of file, short of its limit.
TEST(ReadAtMost, KeepsReadingAfterShortReadsAndReportsErrors) {
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  UniqueFd reader(pipe_fds[0]);
  {
    UniqueFd writer(pipe_fds[1]);
    ASSERT_EQ(::write(writer.get(), "abc", 3), 3);
    ASSERT_EQ(::write(writer.get(), "def", 3), 3);
  }
  EXPECT_EQ(read_at_most(reader.get(), 5), "abcde");
  EXPECT_EQ(read_at_most(reader.get(), 5), "f");

  TempDir dir;
  fs::create_directory(dir / "folder");
  // Opening a folder with O_DIRECTORY succeeds, but reading it fails. read_at_most hands back that
  // EISDIR as its error.
  auto folder = open_no_follow(dir / "folder", O_RDONLY | O_DIRECTORY);
  ASSERT_TRUE(folder);
  EXPECT_EQ(error_of(read_at_most(folder->get(), 5)), EISDIR);
}

// Moving out leaves the source empty, so it tests false. Move assignment carries the same number
// over, and reset closes it. The check below then sees EBADF as -1, because nothing opens a new
// descriptor in between that could reuse the number.
TEST(UniqueFd, ClosesOnceAndMovesOwnership) {
  const int raw = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(raw, 0);
  UniqueFd a(raw);
  UniqueFd b(std::move(a));
  EXPECT_FALSE(a);
  EXPECT_EQ(b.get(), raw);
  UniqueFd c;
  c = std::move(b);
  EXPECT_EQ(c.get(), raw);
  c.reset();
  EXPECT_EQ(::fcntl(raw, F_GETFD), -1) << "closed";
}

// Containment works on whole components, so "/a/bc" is not inside "/a/b" although the string
// starts with it. A trailing slash on either side changes nothing, and "/" contains everything
// below it. The third argument decides whether the folder itself counts.
TEST(PathWithin, ComparesWholeComponents) {
  struct Case {
    fs::path path;
    fs::path folder;
    bool within;    // strictly inside
    bool or_equal;  // inside or the folder itself
  };
  const std::vector<Case> cases = {
      {"/a/b/c", "/a/b", true, true},   {"/a/b/c/d", "/a/b", true, true},
      {"/a/b", "/a/b", false, true},    {"/a/b/", "/a/b", false, true},
      {"/a/b", "/a/b/", false, true},   {"/a/b/c", "/a/b/", true, true},
      {"/a/bc", "/a/b", false, false},  {"/a", "/a/b", false, false},
      {"/x/b/c", "/a/b", false, false}, {"/a/b/c", "/", true, true},
      {"/", "/", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path.string() + " in " + c.folder.string());
    EXPECT_EQ(path_within(c.path, c.folder, false), c.within);
    EXPECT_EQ(path_within(c.path, c.folder, true), c.or_equal);
  }
}

// Results are compared with the canonical form of the scratch folder, since the folder itself may
// lie behind links. ".." is applied after "folder" is resolved, so "folder/../link-file" ends at
// the real file. A dangling link fails with ENOENT, a path through a file with ENOTDIR and a NUL
// with EINVAL.
TEST_F(FileInfoTest, CanonicalPathResolvesLinks) {
  const fs::path real = fs::canonical(dir_.path());
  EXPECT_EQ(canonical_path(dir_ / "link-folder").value(), real / "folder");
  EXPECT_EQ(canonical_path(dir_ / "folder/../link-file").value(), real / "file");
  EXPECT_EQ(error_of(canonical_path(dir_ / "dangling")), ENOENT);
  EXPECT_EQ(error_of(canonical_path(dir_ / "file/x")), ENOTDIR);
  EXPECT_EQ(error_of(canonical_path(dir_.path() / std::string("folder\0x", 8))), EINVAL);
}

// Valid UTF-8 passes through unchanged. Each invalid byte becomes one replacement sequence, so the
// trailing 0xFF and the lone lead byte give two.
TEST(DisplayPath, ShowsInvalidBytesAsReplacementCharacters) {
  EXPECT_EQ(display_path("/home/ann/Caf\xC3\xA9"), "/home/ann/Caf\xC3\xA9");
  EXPECT_EQ(display_path("/home/ann/bad\xFF\xC3"), "/home/ann/bad\xEF\xBF\xBD\xEF\xBF\xBD");
}

}  // namespace
}  // namespace brim::platform
