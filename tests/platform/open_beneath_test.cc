// Opening below a folder: the file itself, and a refusal for every link on the way, by openat2
// and by the component walk used where openat2 is missing.
#include "platform/open_beneath.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "support/temp_dir.h"

namespace brim::platform {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// The tree puts a real file under assets/shots, a second one under outside/, a link from assets/
// to that folder and to its file, and a link at the root to assets/ itself. Every case then names
// one of these paths.
TEST(OpenBeneath, OpensTheFileAndRefusesEveryLinkOnTheWay) {
  TempDir dir;
  // The root is made canonical so that the folders the test builds contain no link above assets/.
  // Otherwise the first case could fail with ELOOP, like the "link in the folder itself" case.
  const fs::path root = fs::canonical(dir.path());
  const fs::path folder = root / "assets";
  write_file(folder / "shots/frame.png", "inside");
  write_file(root / "outside/frame.png", "outside");
  fs::create_symlink(root / "outside", folder / "linked-folder");
  fs::create_symlink(root / "outside/frame.png", folder / "linked-file.png");
  fs::create_symlink(folder, root / "assets-link");

  struct Case {
    const char* name;
    fs::path folder;
    fs::path relative;
    std::expected<std::string, int> expected;
  };
  // Dot-dot must be refused with EINVAL, not ENOENT or success, even though ../outside/frame.png
  // really exists.
  const Case cases[] = {
      {"a file in a folder below", folder, "shots/frame.png", "inside"},
      {"a link as the last component", folder, "linked-file.png", std::unexpected(ELOOP)},
      {"a link as a folder on the way", folder, "linked-folder/frame.png", std::unexpected(ELOOP)},
      {"a link in the folder itself", root / "assets-link", "shots/frame.png",
       std::unexpected(ELOOP)},
      {"dot-dot out of the folder", folder, "../outside/frame.png", std::unexpected(EINVAL)},
      {"a missing file", folder, "shots/missing.png", std::unexpected(ENOENT)},
  };
  using Open = std::function<std::expected<UniqueFd, int>(const fs::path&, const fs::path&, int)>;
  // Both ways must give the same errno for each case, so a caller sees no difference between them.
  const std::pair<const char*, Open> ways[] = {{"openat2", open_beneath},
                                               {"walk", open_beneath_by_walk}};
  for (const auto& [way, open] : ways) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.name);
      auto fd = open(c.folder, c.relative, O_RDONLY);
      // An expected error needs an empty result with exactly that errno. The continue skips the
      // content checks, which need a descriptor.
      if (!c.expected) {
        ASSERT_FALSE(fd.has_value());
        EXPECT_EQ(fd.error(), c.expected.error());
        continue;
      }
      ASSERT_TRUE(fd.has_value()) << fd.error();
      EXPECT_EQ(read_all(fd->get()), c.expected);
      // Only O_RDONLY was asked for, so the descriptor's status flags must not include O_NONBLOCK.
      EXPECT_EQ(::fcntl(fd->get(), F_GETFL) & O_NONBLOCK, 0);
    }
  }
}

}  // namespace
}  // namespace brim::platform
