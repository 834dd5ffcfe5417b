// A desktop core over a temporary home, with a sink that records every notice.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "desktop_core/graph/core.h"
#include "desktop_core/graph/projects.h"
#include "support/temp_dir.h"

namespace brim::testing {

class RecordingSink : public CoreEventSink {
 public:
  void emit(DesktopCoreChange change) override {
    std::lock_guard lock(mutex_);
    changes_.push_back(std::move(change));
  }
  std::vector<DesktopCoreChange> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(changes_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<DesktopCoreChange> changes_;
};

class CoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DesktopCoreOptions options;
    options.spawn_observer = nullptr;  // no observer threads in these tests
    core_ = start_desktop_core("https://api.example.test", nullptr, sink_, false, options);
  }

  // Creates and opens a project named `name` in the workspace; clears the notices.
  Project open_new(const std::string& name = "Moodboard") {
    auto project = create_or_recover_project(core_, workspace(), name, std::nullopt);
    EXPECT_TRUE(project) << project.error().message;
    sink_->take();
    return project ? *project : Project{};
  }

  std::filesystem::path workspace() const { return home_.home() / "work"; }

  FakeHome home_;
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<DesktopCore> core_;
};

inline DesktopCoreChange change(std::string project, std::string kind,
                                std::vector<std::string> ids = {}) {
  return DesktopCoreChange{std::move(project), std::move(kind), std::move(ids)};
}

}  // namespace brim::testing
