/*
 * Tests the folder allow list used for asset access: each folder is recorded once, in the order
 * first added, and allows itself and everything below it, and adds and checks made concurrently
 * from several threads lose no folder.
 */
#include "platform/asset_scope.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>
#include <vector>

namespace brim::platform {
namespace {

namespace fs = std::filesystem;

TEST(AssetScope, AllowsAddedFoldersRecursively) {
  AssetScope scope;
  EXPECT_FALSE(scope.allows("/p/one/assets/x.png"));
  scope.allow_recursive("/p/one/assets");
  scope.allow_recursive("/p/two/assets");
  scope.allow_recursive("/p/one/assets");  // added once

  EXPECT_EQ(scope.folders(), (std::vector<fs::path>{"/p/one/assets", "/p/two/assets"}));
  EXPECT_TRUE(scope.allows("/p/one/assets"));
  EXPECT_TRUE(scope.allows("/p/one/assets/x.png"));
  EXPECT_TRUE(scope.allows("/p/two/assets/sub/deep/y.mp4"));
  EXPECT_FALSE(scope.allows("/p/one/project.json"));
  // A shared string prefix is not enough; matching goes by whole path components.
  EXPECT_FALSE(scope.allows("/p/one/assets-other/x.png"));
  EXPECT_FALSE(scope.allows("/p/three/assets/x.png"));
}

TEST(AssetScope, IsSafeToShareBetweenThreads) {
  AssetScope scope;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&scope, t] {
        for (int i = 0; i < 200; ++i) {
          const fs::path folder = "/p/" + std::to_string(t) + "/" + std::to_string(i);
          scope.allow_recursive(folder);
          EXPECT_TRUE(scope.allows(folder / "x.png"));
        }
      });
    }
  }
  // Four threads each adding 200 distinct folders must leave all 800 recorded.
  EXPECT_EQ(scope.folders().size(), 800u);
}

}  // namespace
}  // namespace brim::platform
