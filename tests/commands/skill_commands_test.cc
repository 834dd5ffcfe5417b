// The Skill Library commands through the command runner: the catalog, installing, listing,
// removing, their rejections, the runner's refusal of a bad test origin, and installs of two
// runners on one home, one of them in a sandbox with a process table of its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include <chrono>
#include <thread>

#include "skill_library/installed_index.h"
#include "skill_library/library.h"
#include "support/fake_service.h"
#include "support/fake_service_skills.h"
#include "support/fake_service_trickle.h"
#include "support/fake_service_zip.h"
#include "support/runner_client.h"
#include "support/temp_dir.h"

namespace brim::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// The library folder a runner started on `home` uses.
fs::path skills_root(const TempDir& home) {
  // Every other path a test checks (package folders, staging, the installed index) is built from
  // this root, so it must match the folder the runner picks for the same home.
  return home / ".local/share/com.brimvellion.desktop/skills";
}

// The index is written straight to disk as zeta then alpha, yet the list reply gives entries[1]
// (alpha) before entries[0] (zeta), so the reply does not follow the order stored in the index.
TEST(SkillCommands, ListAndRemoveAnswerWithTheInstalledEntries) {
  TempDir home;
  const fs::path root = skills_root(home);
  std::vector<InstalledSkill> entries;
  // Listing zeta first makes the stored order differ from the order the reply is expected in.
  for (const char* id : {"zeta", "alpha"}) {
    auto files = sample_skill_files(id);
    SkillPackage package = package_manifest(files);
    // The package files go into the folder named by the package digest, which is where the runner
    // looks for them and what a removal deletes.
    write_package_folder(package_dir(root, package.digest), files);
    entries.push_back(installed_entry(catalog_skill(id, std::move(package))));
  }
  // Writing the index before the runner starts gives the runner two installed entries without any
  // install call.
  ASSERT_TRUE(write_installed_index(root, InstalledIndex{1, entries}));

  // call numbers its requests 1, 2, 3 in order, which is why the expected replies carry those ids.
  RunnerProcess runner(home.path());
  EXPECT_EQ(runner.call("skill_list_installed").reply,
            R"({"id":1,"ok":)" + installed_skills_compact({entries[1], entries[0]}) + "}");
  // A successful removal answers with the entries that are still installed, here only alpha.
  EXPECT_EQ(runner.call("skill_remove", {{"skillKey", "mardelix/brimvellion-skills:zeta"}}).reply,
            R"({"id":2,"ok":)" + installed_skills_compact({entries[1]}) + "}");
  // Removing the entry also deletes its package folder from disk.
  EXPECT_FALSE(fs::exists(package_dir(root, entries[0].skill.package.digest)));
  // Removing the same key again gives an error reply rather than an unchanged list, and the runner
  // keeps running and still exits with 0.
  EXPECT_EQ(runner.call("skill_remove", {{"skillKey", "mardelix/brimvellion-skills:zeta"}}).reply,
            R"({"id":3,"error":"skill_not_installed: the requested Skill is not installed"})");
  EXPECT_EQ(runner.finish().exit_code, 0);
}

// Covers argument errors, which name the key and the command, and library errors, which pass
// through with their own code and text.
TEST(SkillCommands, RejectionsNameTheKeyOrCarryTheLibraryError) {
  TempDir home;
  const std::string missing =
      "invalid args `skillKey` for command `skill_remove`: command skill_remove missing required "
      "key skillKey";
  // run_lines sends every line and then collects the output, so each request goes to the same
  // fresh runner.
  auto finished =
      run_lines(home.path(), {R"({"id":1,"cmd":"skill_list_installed"})",
                              R"({"id":2,"cmd":"skill_remove","args":{}})",
                              R"({"id":3,"cmd":"skill_remove","args":{"skillKey":5}})",
                              R"({"id":4,"cmd":"skill_remove","args":{"skillKey":null}})",
                              R"({"id":5,"cmd":"skill_remove","args":{"skillKey":""}})"});
  EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
  // Keying the replies by id means the checks do not depend on the order in which the runner
  // writes them.
  std::map<int, std::string> replies;
  for (const auto& line : finished.lines) replies[json::parse(line).at("id").get<int>()] = line;
  // With no library folder at all, the installed list is simply empty.
  EXPECT_EQ(replies[1], R"({"id":1,"ok":[]})");
  EXPECT_EQ(replies[2], R"({"id":2,"error":")" + missing + R"("})");
  EXPECT_EQ(
      replies[3],
      R"({"id":3,"error":"invalid args `skillKey` for command `skill_remove`: invalid type: integer `5`, expected a string"})");
  EXPECT_EQ(
      replies[4],
      R"({"id":4,"error":"invalid args `skillKey` for command `skill_remove`: invalid type: null, expected a string"})");
  // An empty string passes the type check, reaches the library, and is reported as not installed
  // instead of being rejected as an argument.
  EXPECT_EQ(replies[5],
            R"({"id":5,"error":"skill_not_installed: the requested Skill is not installed"})");
  // Nothing was created by a list or a removal of nothing.
  EXPECT_FALSE(fs::exists(skills_root(home)));

  // An index holding only "{" cannot be parsed, so listing reports the library as unavailable
  // instead of answering with an empty list.
  testing::write_file(skills_root(home) / "installed.json", "{");
  auto damaged = run_lines(home.path(), {R"({"id":1,"cmd":"skill_list_installed"})"});
  EXPECT_EQ(
      damaged.lines,
      (std::vector<std::string>{
          R"({"id":1,"error":"skill_library_unavailable: installed Skill metadata is invalid"})"}));
}

// Both test origins point at the fake service, so the catalog download and the bundle download
// both go to it.
TEST(SkillCommands, CatalogAndInstallGoToTheTestOrigins) {
  TempDir home;
  FakeService fake;
  // published_skill makes the package downloadable from the fake and returns its catalog entry,
  // including the digest that names the install folder.
  const CatalogSkill skill = published_skill(fake, "alpha", sample_skill_files("alpha"));
  const SkillCatalog catalog = skill_catalog_of({skill});
  serve_skill_catalog(fake, catalog);
  RunnerProcess::Options options;
  options.env["BRIMVELLION_TEST_SKILL_WEB_ORIGIN"] = fake.base_url();
  options.env["BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN"] = fake.base_url();
  RunnerProcess runner(home.path(), options);

  // The catalog reply is expected to be exactly what the served catalog serializes to.
  EXPECT_EQ(runner.call("skill_hub_catalog").reply,
            R"({"id":1,"ok":)" + serialize_skill_catalog_result(catalog) + "}");
  // The ok value of the install reply is the new entry, and the installed list afterwards holds
  // only that entry.
  const json installed =
      runner.call("skill_install", {{"skillKey", "mardelix/brimvellion-skills:alpha"}}).json();
  ASSERT_TRUE(installed.contains("ok")) << installed.dump();
  EXPECT_EQ(installed["ok"]["skillKey"], "mardelix/brimvellion-skills:alpha");
  EXPECT_EQ(runner.call("skill_list_installed").json()["ok"], json::array({installed["ok"]}));
  EXPECT_TRUE(fs::exists(package_dir(skills_root(home), skill.package.digest) / "SKILL.md"));

  // Failed calls still use up ids, so this is request 4. A key that is missing from the catalog is
  // reported as not found.
  EXPECT_EQ(runner.call("skill_install", {{"skillKey", "mardelix/brimvellion-skills:beta"}}).reply,
            R"({"id":4,"error":"skill_not_found: the requested Skill is not in the official catalog"})");
  EXPECT_EQ(
      runner.call("skill_install").reply,
      R"({"id":5,"error":"invalid args `skillKey` for command `skill_install`: command skill_install missing required key skillKey"})");
  // Scripting a 404 after a successful catalog call shows that each skill_hub_catalog call fetches
  // the catalog again rather than reusing the earlier answer.
  fake.script("GET", "/skills/catalog.json", {FakeAnswer::error(404, "not_found", "gone")});
  EXPECT_EQ(runner.call("skill_hub_catalog").reply,
            R"({"id":6,"error":"skill_catalog_unavailable: skill catalog returned HTTP 404"})");
  EXPECT_EQ(runner.finish().exit_code, 0);
}

// The end of the input cancels a download that trickles (it would otherwise run to its deadline,
// a minute for the catalog and two for a bundle): the call gets its one reply, the failure its
// download gives, the runner ends within seconds and the install leaves no staging behind.
TEST(SkillCommands, EndOfInputCancelsADownloadThatTrickles) {
  using namespace std::chrono_literals;
  // Each case names the download that trickles, the request that starts it, and the one error
  // reply the request must get.
  struct Case {
    const char* label;
    bool bundle;  // the bundle trickles (the catalog comes at once); else the catalog does
    std::string cmd;
    std::string error;
  };
  const Case cases[] = {
      {"catalog", false, R"({"id":1,"cmd":"skill_hub_catalog"})",
       "skill_catalog_unavailable: the download was cancelled because the program is ending"},
      {"bundle", true,
       R"({"id":1,"cmd":"skill_install","args":{"skillKey":"mardelix/brimvellion-skills:alpha"}})",
       "skill_package_unavailable: the download was cancelled because the program is ending"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir home;
    FakeService fake;
    // 20 bytes a second: a catalog of 4,000 bytes, or a bundle of more, takes minutes.
    std::vector<PackageFileSpec> files = sample_skill_files("alpha", 1, 4000);
    SkillPackage package = package_manifest(files);
    const std::string archive = stored_zip(files);
    FakeTrickleServer::Options trickle_options;
    trickle_options.mode = FakeTrickleServer::Mode::kDrip;
    trickle_options.drip = 2;
    // In the catalog case the body is blanks that are sent far too slowly to finish, so the
    // catalog download cannot complete before the input ends.
    trickle_options.body = c.bundle ? archive : std::string(4000, ' ');
    trickle_options.content_type = c.bundle ? "application/zip" : "application/json";
    FakeTrickleServer trickle(trickle_options);
    package.bundle = bundle_for(archive, trickle.base_url());
    serve_skill_catalog(fake, skill_catalog_of({catalog_skill("alpha", package)}));

    RunnerProcess::Options options;
    // In the catalog case the web origin is the trickle server itself, so the catalog request is
    // the one that drips.
    options.env["BRIMVELLION_TEST_SKILL_WEB_ORIGIN"] =
        c.bundle ? fake.base_url() : trickle.base_url();
    options.env["BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN"] = trickle.base_url();
    RunnerProcess runner(home.path(), options);
    runner.send_line(c.cmd);
    const auto began = std::chrono::steady_clock::now();
    // Polling every 10 ms, for at most a minute, makes sure the download is under way before the
    // input is closed, so closing the input cancels a running transfer rather than stopping a
    // request before it starts.
    while (trickle.connections() == 0 && std::chrono::steady_clock::now() - began < 60s) {
      std::this_thread::sleep_for(10ms);
    }
    // Exactly one connection: the runner opened the download once and did not retry.
    ASSERT_EQ(trickle.connections(), 1) << "the download never began";

    // finish closes the runner's input, and the time from here until the runner exits is what the
    // test measures.
    const auto ending = std::chrono::steady_clock::now();
    const auto finished = runner.finish();
    const auto took = std::chrono::steady_clock::now() - ending;
    EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
    // The output must be exactly the one reply, carrying the failure of the cancelled download.
    EXPECT_EQ(finished.lines,
              (std::vector<std::string>{R"({"id":1,"error":")" + c.error + R"("})"}));
    // The download adds at most 2 s; the rest is room for a busy machine.
    EXPECT_LT(took, 10s);
    // Staging may never have been created, or it may be left empty; either way no partial install
    // stays behind.
    const fs::path staging = staging_dir(skills_root(home));
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging));
    EXPECT_FALSE(fs::exists(package_dir(skills_root(home), package.digest)));
  }
}

// A sandboxed copy of the program that shares the data folder: another pid namespace (where it
// is process 1) with its own /proc.
const std::vector<std::string> kPidSandbox = {"/usr/bin/unshare", "--pid", "--fork",
                                              "--mount-proc"};

// Runs /bin/true under the same unshare prefix; an exit status of 0 means a pid namespace with its
// own /proc can be made here.
bool pid_sandbox_permitted() {
  std::string probe;
  for (const auto& arg : kPidSandbox) probe += arg + " ";
  return std::system((probe + "/bin/true >/dev/null 2>&1").c_str()) == 0;
}

// One runner on the host keeps installing and removing beta while a runner in its own pid
// namespace installs and removes alpha three times. Every call of both runners must succeed, even
// though the host runner cannot see the sandboxed process whose staging folder shares the same
// library.
TEST(SkillCommands, AnInstallInAnotherPidNamespaceKeepsItsStagingFolder) {
  // Making a pid namespace with unshare needs root, and the probe also has to succeed before the
  // test runs.
  if (::geteuid() != 0 || !pid_sandbox_permitted()) {
    GTEST_SKIP() << "a pid namespace cannot be made here";
  }
  TempDir home;
  FakeService fake;
  // Many files, so that staging takes a while.
  const CatalogSkill sandboxed_skill =
      published_skill(fake, "alpha", sample_skill_files("alpha", 64, 512));
  const CatalogSkill looping_skill = published_skill(fake, "beta", sample_skill_files("beta"));
  serve_skill_catalog(fake, skill_catalog_of({sandboxed_skill, looping_skill}));
  RunnerProcess::Options options;
  options.env["BRIMVELLION_TEST_SKILL_WEB_ORIGIN"] = fake.base_url();
  options.env["BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN"] = fake.base_url();
  // The host runner is started first, so it is ready to loop as soon as the thread begins.
  RunnerProcess looping(home.path(), options);
  RunnerProcess::Options sandbox_options = options;
  // The launcher puts the unshare command in front of the runner, so this runner becomes process 1
  // of a new namespace.
  sandbox_options.launcher = kPidSandbox;
  RunnerProcess sandboxed(home.path(), sandbox_options);

  // The loop thread writes this vector and the main thread reads it only after join, so the two
  // threads never touch it at the same time.
  std::vector<std::string> looping_failures;
  // Stops when asked (at the latest when it is dropped) or after its rounds.
  std::jthread loop([&](std::stop_token stop) {
    const json key = {{"skillKey", "mardelix/brimvellion-skills:beta"}};
    try {
      // At most 500 rounds, so the loop ends on its own if a stop request never arrives.
      for (int round = 0; round < 500 && !stop.stop_requested(); ++round) {
        for (const char* cmd : {"skill_install", "skill_remove"}) {
          auto reply = looping.call(cmd, key).json();
          // Replies that are not ok are recorded and checked after the join.
          if (!reply.contains("ok")) looping_failures.push_back(reply.dump());
        }
      }
    } catch (const std::exception& e) {
      // An exception from call, such as a runner that stopped answering, is recorded like a failed
      // reply.
      looping_failures.push_back(e.what());
    }
  });
  const json key = {{"skillKey", "mardelix/brimvellion-skills:alpha"}};
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const json installed = sandboxed.call("skill_install", key).json();
    EXPECT_TRUE(installed.contains("ok")) << installed.dump();
    const json removed = sandboxed.call("skill_remove", key).json();
    EXPECT_TRUE(removed.contains("ok")) << removed.dump();
  }
  // The stop request is seen at the next round check, so the loop finishes the install and removal
  // it is in before join returns.
  loop.request_stop();
  loop.join();
  // Comparing with an empty vector prints every recorded failure if the check fails.
  EXPECT_EQ(looping_failures, std::vector<std::string>{});
  EXPECT_EQ(sandboxed.finish().exit_code, 0);
  EXPECT_EQ(looping.finish().exit_code, 0);
  // Every install's folder and lock file are gone with it.
  EXPECT_TRUE(fs::is_empty(skills_root(home) / "staging"));
}

// A bad test origin makes the runner stop at startup with status 2 and one line on stderr that
// names the variable.
TEST(SkillCommands, RunnerRefusesABadTestOriginWithExitStatus2) {
  struct Case {
    std::string variable;
    std::string value;
    std::string message;
  };
  // These are a plain-http origin that is not loopback, an origin followed by a path, and an empty
  // value, each with its own invalid_base_url text.
  const std::vector<Case> cases = {
      {"BRIMVELLION_TEST_SKILL_WEB_ORIGIN", "http://10.0.0.5",
       "BRIMVELLION_TEST_SKILL_WEB_ORIGIN: invalid_base_url: plaintext backend URLs are permitted "
       "only on loopback"},
      {"BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN", "https://dl.example.test/files",
       "BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN: invalid_base_url: backend base URL must contain "
       "only an origin"},
      {"BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN", "",
       "BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN: invalid_base_url: backend base URL is invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variable + "=" + c.value);
    TempDir home;
    RunnerProcess::Options options;
    options.env[c.variable] = c.value;
    // No input: the runner ends before it would read any.
    auto finished = run_lines(home.path(), {}, options);
    EXPECT_EQ(finished.exit_code, 2);
    EXPECT_TRUE(finished.lines.empty());
    // The message is the program-name prefix, the variable, and the error text, followed by
    // exactly one newline.
    EXPECT_EQ(finished.stderr_text, "brimvellion-commands: " + c.message + "\n");
  }
  // Loopback origins are what tests use.
  TempDir home;
  RunnerProcess::Options options;
  // A trailing slash is accepted, and so is the IPv6 loopback below. The list call never contacts
  // either origin, so nothing needs to listen on these ports.
  options.env["BRIMVELLION_TEST_SKILL_WEB_ORIGIN"] = "http://127.0.0.1:8080/";
  options.env["BRIMVELLION_TEST_SKILL_DOWNLOAD_ORIGIN"] = "http://[::1]:9";
  auto finished = run_lines(home.path(), {R"({"id":1,"cmd":"skill_list_installed"})"}, options);
  EXPECT_EQ(finished.exit_code, 0) << finished.stderr_text;
  EXPECT_EQ(finished.lines, (std::vector<std::string>{R"({"id":1,"ok":[]})"}));
}

}  // namespace
}  // namespace brim::testing
