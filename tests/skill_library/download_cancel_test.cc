// The library's downloads cancelled because the program is ending: a catalog fetch and an
// install's bundle that trickle end within moments with their own code, the install leaving no
// staging behind, and a download asked for afterwards fails before it connects.
#include <gtest/gtest.h>

#include <future>
#include <set>
#include <thread>

#include "print_skill_error.h"
#include "skill_library/download.h"
#include "skill_library/install.h"
#include "support/fake_service.h"
#include "support/fake_service_skills.h"
#include "support/fake_service_trickle.h"
#include "support/fake_service_zip.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeTrickleServer;
using Clock = std::chrono::steady_clock;

// 20 bytes a second: without the cancel, these take minutes (their deadline).
FakeTrickleServer::Options trickle_of(std::string body, std::string content_type) {
  FakeTrickleServer::Options options;
  options.mode = FakeTrickleServer::Mode::kDrip;
  options.interval = 100ms;
  options.drip = 2;
  options.body = std::move(body);
  options.content_type = std::move(content_type);
  return options;
}

// Cancels the library's downloads once `server` holds a connection; answers how long `call`
// took after that.
template <class T>
Clock::duration cancel_when_connected(SkillLibrary& library, const FakeTrickleServer& server,
                                      std::future<T>& call) {
  const Clock::time_point waited = Clock::now();
  while (server.connections() == 0 && Clock::now() - waited < 30s) {
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(server.connections(), 1) << "the download never began";
  const Clock::time_point cancelled = Clock::now();
  library.cancel_downloads();
  EXPECT_EQ(call.wait_for(3min), std::future_status::ready);
  return Clock::now() - cancelled;
}

std::set<std::string> entries(const fs::path& folder) {
  std::set<std::string> out;
  if (!fs::exists(folder)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    out.insert(fs::relative(entry.path(), folder).string());
  }
  return out;
}

TEST(SkillDownloadCancel, ACatalogFetchEndsWithItsCodeAndLaterOnesDoNotConnect) {
  testing::FakeHome home;
  FakeTrickleServer trickle(trickle_of(std::string(4000, ' '), "application/json"));
  SkillLibraryConfig config;
  config.origins = SkillOrigins{trickle.base_url(), trickle.base_url()};
  SkillLibrary library(home.app_data() / "skills", config);
  const SkillError cancelled{"skill_catalog_unavailable",
                             "the download was cancelled because the program is ending"};

  auto fetch = std::async(std::launch::async, [&] { return fetch_skill_catalog(library); });
  // The download adds at most 2 s to the end; the rest is room for a busy machine.
  EXPECT_LT(cancel_when_connected(library, trickle, fetch), 5s);
  EXPECT_EQ(fetch.get(), std::unexpected(cancelled));

  EXPECT_EQ(fetch_skill_catalog(library), std::unexpected(cancelled));
  EXPECT_EQ(trickle.connections(), 1);
}

TEST(SkillDownloadCancel, AnInstallsBundleEndsWithItsCodeAndTheStagingGoes) {
  testing::FakeService fake;
  testing::FakeHome home;
  std::vector<testing::PackageFileSpec> files = testing::sample_skill_files("slow", 1, 4000);
  SkillPackage package = testing::package_manifest(files);
  const std::string archive = testing::stored_zip(files);
  FakeTrickleServer trickle(trickle_of(archive, "application/zip"));
  package.bundle = testing::bundle_for(archive, trickle.base_url());
  testing::serve_skill_catalog(
      fake, testing::skill_catalog_of({testing::catalog_skill("slow", package)}));
  SkillLibraryConfig config;
  config.origins = SkillOrigins{fake.base_url(), trickle.base_url()};
  SkillLibrary library(home.app_data() / "skills", config);

  auto install = std::async(std::launch::async, [&] {
    return install_skill(library, skill_key(kOfficialSkillRepository, "slow"));
  });
  EXPECT_LT(cancel_when_connected(library, trickle, install), 5s);
  EXPECT_EQ(install.get(), std::unexpected(SkillError{
                               "skill_package_unavailable",
                               "the download was cancelled because the program is ending"}));
  EXPECT_TRUE(entries(staging_dir(library.root())).empty());
  EXPECT_TRUE(entries(packages_dir(library.root())).empty());
  EXPECT_FALSE(fs::exists(library.root() / "installed.json"));
}

}  // namespace
}  // namespace brim
