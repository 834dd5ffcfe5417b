/*
 * Tests UploadFile, which open() checks and sizes, and which read() then consumes until a read
 * returns 0. read_through gathers one such pass. The tests check the error texts for paths that
 * are missing, are a link, or are not regular files. They also check that every open starts again
 * from the first byte, and that a size change between passes or during one gives
 * kFileChangedMessage.
 */
#include "platform/upload_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/expect.h"
#include "support/temp_dir.h"

namespace brim::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Append mode puts the bytes after the existing content. The temporary stream is closed, and so
// flushed, at the end of the statement.
void append(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::app) << bytes;
}

// Reads in pieces of the given size until a read returns 0. The first error is returned as it is,
// and the bytes gathered before it are dropped.
MsgResult<std::string> read_through(UploadFile& file, std::size_t piece) {
  std::string out;
  std::vector<char> buffer(piece);
  for (;;) {
    MsgResult<std::size_t> n = file.read(buffer);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    out.append(buffer.data(), *n);
  }
}

TEST(UploadFileTest, RefusesWhatIsNotARegularFileReachedDirectly) {
  TempDir dir;
  write_file(dir / "file", "bytes");
  fs::create_directory(dir / "folder");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  // The link's target is a regular file in the same folder, yet the open still fails with the
  // ELOOP text.
  fs::create_symlink("file", dir / "link");
  struct Case {
    std::string name;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"missing", os_error_text(ENOENT)},
      {"link", os_error_text(ELOOP)},
      {"folder", std::string(kNotRegularFileMessage)},
      {"fifo", std::string(kNotRegularFileMessage)},  // and no wait for a writer
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UploadFile file(dir / c.name);
    EXPECT_EQ(error_of(file.open()), c.error);
  }
}

TEST(UploadFileTest, ReadsTheWholeFileAgainOnEveryOpen) {
  TempDir dir;
  const std::string content(100'000, 'q');
  write_file(dir / "file", content);
  UploadFile file(dir / "file");
  // open() returns the size. With 4096-byte pieces the pass takes 24 full pieces and one of 1696
  // bytes; the second open, with 65536-byte pieces, must again deliver all 100000 bytes.
  ASSERT_EQ(file.open(), 100'000u);
  EXPECT_EQ(read_through(file, 4096), content);
  ASSERT_EQ(file.open(), 100'000u);
  EXPECT_EQ(read_through(file, 65536), content);
}

TEST(UploadFileTest, NoticesAFileThatChanges) {
  TempDir dir;
  const fs::path path = dir / "file";
  struct Case {
    std::string name;
    std::function<void()> change;
    bool while_reading;
  };
  const std::vector<Case> cases = {
      {"grew between sends", [&] { append(path, "more"); }, false},
      {"shrank between sends", [&] { fs::resize_file(path, 10); }, false},
      {"grew while read", [&] { append(path, "more"); }, true},
      {"shrank while read", [&] { fs::resize_file(path, 10'000); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is rewritten before each case, so every case starts from the same 50000 bytes.
    write_file(path, std::string(50'000, 'f'));
    UploadFile file(path);
    ASSERT_EQ(file.open(), 50'000u);
    // While reading, the change comes after the first 20000 bytes, and the next read must report
    // it. Otherwise a full pass ends first, and a second open of the same object must fail, so the
    // object keeps what its first open saw.
    if (c.while_reading) {
      std::vector<char> buffer(20'000);
      ASSERT_EQ(file.read(buffer), 20'000u);
      c.change();
      EXPECT_EQ(error_of(read_through(file, 20'000)), kFileChangedMessage);
    } else {
      ASSERT_TRUE(read_through(file, 20'000).has_value());
      c.change();
      EXPECT_EQ(error_of(file.open()), kFileChangedMessage);
    }
  }
}

}  // namespace
}  // namespace brim::platform
