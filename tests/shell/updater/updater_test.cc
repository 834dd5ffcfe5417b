// The updater against a fake update server on 127.0.0.1, with throwaway minisign keys: checking,
// downloading with the size cap and the signature check, and installing into a temporary copy
// of an executable.
#include "shell/updater/updater.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/base64.h"
#include "fixtures/update_fixtures.h"
#include "shell/updater/update_signature.h"
#include "support/temp_dir.h"

namespace brim::shell {
namespace {

namespace fs = std::filesystem;
using testing::SigningKey;
using testing::UpdateServer;

// The mask keeps the permission bits together with the setuid, setgid and sticky bits. The stat
// result is not checked; for a missing path the zeroed struct yields 0.
unsigned mode_of(const fs::path& path) {
  struct stat info {};
  ::stat(path.c_str(), &info);
  return info.st_mode & 07777;
}

// Turns a void result into text: "(no error)" on success, otherwise the message. Success and
// failure then compare with one EXPECT_EQ and print the message when they differ.
std::string error_of(const MsgResult<void>& result) {
  return result ? std::string("(no error)") : result.error();
}

// Each test gets a fresh temporary directory, a fake executable, a local update server and a new
// signing key. Members are built in declaration order, so dir_ exists before executable_ is
// derived from it.
class UpdaterTest : public ::testing::Test {
 protected:
  UpdaterTest() {
    // Mode 0755 is set here because the install test expects the replaced executable to still have
    // that mode.
    testing::write_file(executable_, "old executable");
    ::chmod(executable_.c_str(), 0755);
  }

  // Manifests are compared against the current version 0.1.26. allow_loopback_http admits the
  // plain-http local server, which FetchesOverHttpsOnly shows is refused without it. The cache
  // sits in the temporary directory so tests can inspect what is kept.
  UpdaterSettings settings() const {
    UpdaterSettings s;
    s.endpoint = server_.endpoint();
    s.pubkey = key_.pubkey_setting();
    s.current_version = "0.1.26";
    s.allow_loopback_http = true;
    s.executable = executable_;
    s.cache_dir = dir_.path() / "cache/update";
    return s;
  }

  // The signature of `package` as version 0.2.0, as the release is signed.
  std::string signed_020(std::string_view package) const {
    // The trusted comment holds tab-separated fields. The updater takes the version field from it
    // and requires it to equal the manifest's version, as OffersOnlyTheVersionTheSignatureNames
    // checks.
    return key_.sign(package, "timestamp:0\tfile:package version:0.2.0");
  }

  // Offers `package` as version 0.2.0 with `signature`.
  void offer(const std::string& package, const std::string& signature) {
    // The manifest always claims 0.2.0, the same version signed_020 writes into the trusted
    // comment, so the two agree.
    server_.set_package(package);
    server_.set_manifest(testing::manifest_json("0.2.0", server_.package_url(), signature));
  }

  testing::TempDir dir_;
  fs::path executable_ = dir_.path() / "bin/brimvellion";
  UpdateServer server_;
  SigningKey key_;
};

// Equal, lower, and a pre-release of the current version (0.1.26-rc.1 ranks below 0.1.26) all give
// no update. They pass even though the signature is "x", so a version that is not newer is settled
// before the signature is read.
TEST_F(UpdaterTest, NoUpdateWhenTheOfferedVersionIsNotNewer) {
  Updater updater(settings());
  for (const char* version : {"0.1.26", "0.1.25", "0.1.26-rc.1"}) {
    server_.set_manifest(testing::manifest_json(version, server_.package_url(), "x"));
    auto found = updater.check();
    ASSERT_TRUE(found.has_value()) << found.error();
    EXPECT_EQ(*found, std::nullopt) << version;
  }
  // Without an update found by check, download refuses, and the server never sees a package
  // request.
  EXPECT_EQ(error_of(updater.download(nullptr)), "no update to download: check for one first");
  EXPECT_EQ(server_.package_requests(), 0);
}

TEST_F(UpdaterTest, InstallsAGoodUpdateIntoTheExecutable) {
  const std::string package = testing::executable_bytes("version 0.2.0");
  offer(package, signed_020(package));
  Updater updater(settings());

  auto found = updater.check();
  ASSERT_TRUE(found.has_value()) << found.error();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->version, "0.2.0");
  EXPECT_EQ(update_info_json(**found),
            R"({"currentVersion":"0.1.26","version":"0.2.0","notes":"Faster and kinder.",)"
            R"("pubDate":"2026-12-01T10:00:00Z"})");

  std::uint64_t received = 0;
  std::optional<std::uint64_t> announced;
  // The callback gets each chunk's size and the announced total, which is optional. Here the
  // chunks must sum to the package size and the total must match it.
  ASSERT_EQ(error_of(updater.download([&](std::uint64_t chunk, std::optional<std::uint64_t> all) {
              received += chunk;
              announced = all;
            })),
            "(no error)");
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(announced, package.size());
  // One verified package is kept, private to the user; nothing partial is left beside it.
  const fs::path kept = dir_.path() / "cache/update/package";
  EXPECT_EQ(testing::read_file(kept), package);
  EXPECT_EQ(mode_of(kept), 0600u);
  // Exactly one entry in the cache directory: the kept package, with no temporary or partial file
  // beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1);

  ASSERT_EQ(error_of(updater.install()), "(no error)");
  EXPECT_EQ(testing::read_file(executable_), package);
  // After install the executable holds the package bytes and keeps mode 0755.
  EXPECT_EQ(mode_of(executable_), 0755u);
}

// Each kind of broken signature fails with its own message. Only the prefix is compared, as
// messages may carry more detail.
TEST_F(UpdaterTest, RefusesPackagesWhoseSignatureDoesNotHold) {
  const std::string package = testing::executable_bytes("version 0.2.0");
  SigningKey other_key;
  // The signature text with its trusted comment changed after signing.
  const auto altered_comment = [&] {
    // The text is decoded so its comment can be edited. Replacing the 11 characters of
    // "timestamp:0" keeps the length and alters only the comment, which the signature also covers.
    auto text = base64_decode(signed_020(package));
    const auto at = text->find("timestamp:0");
    text->replace(at, 11, "timestamp:9");
    return base64_encode(*text);
  };
  std::string flipped = package;
  // XOR with 0x01 flips the lowest bit of the middle byte, a one-bit change that keeps the size.
  flipped[flipped.size() / 2] ^= 0x01;
  struct Case {
    const char* name;
    std::string served;
    std::string signature;
    std::string error;
  };
  const Case cases[] = {
      {"a byte of the package changed", flipped, signed_020(package),
       "the update package's signature does not verify"},
      {"the trusted comment changed", package, altered_comment(),
       "the update signature's trusted comment does not verify"},
      {"signed with another key", package, other_key.sign(package, "version:0.2.0"),
       "the update was signed with another key"},
      {"the legacy Ed form", package, key_.sign(package, "version:0.2.0", /*legacy=*/true),
       "the update signature uses an unsupported algorithm: only prehashed Ed25519 (ED) "
       "signatures are accepted"},
      {"no signature text", package, "bm90IGEgc2lnbmF0dXJl", "the update signature is malformed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has its own cache, so a file left by one case cannot affect the emptiness check of
    // the next.
    testing::TempDir cache;
    auto s = settings();
    s.cache_dir = cache.path() / "update";
    Updater updater(s);
    offer(c.served, c.signature);
    // A signature whose trusted comment does not hold is refused by the check already; the
    // package's own signature only once it is downloaded.
    auto found = updater.check();
    // The first step to fail supplies the error: check's error if check fails, otherwise
    // download's.
    const std::string error = found ? error_of(updater.download(nullptr)) : found.error();
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // Nothing is kept, not even a part, and there is nothing to install.
    EXPECT_TRUE(!fs::exists(s.cache_dir.value()) || fs::is_empty(s.cache_dir.value()));
    // Install refuses without a verified package, and the executable keeps its old text.
    EXPECT_EQ(error_of(updater.install()), "no verified update package: download the update first");
    EXPECT_EQ(testing::read_file(executable_), "old executable");
  }
}

TEST_F(UpdaterTest, RefusesAnExecutableForAnotherMachine) {
  std::string package = testing::executable_bytes("other machine");
  // e_machine (little-endian, at offset 18): AArch64 here unless this is AArch64, then x86-64.
  const bool aarch64 = package[18] == '\xb7';
  package[18] = aarch64 ? '\x3e' : '\xb7';
  package[19] = '\0';
  offer(package, signed_020(package));
  Updater updater(settings());
  ASSERT_TRUE(updater.check().has_value());
  ASSERT_EQ(error_of(updater.download(nullptr)), "(no error)");
  EXPECT_EQ(error_of(updater.install()),
            "the update package is not an executable for this machine");
  EXPECT_EQ(testing::read_file(executable_), "old executable");
}

TEST_F(UpdaterTest, RefusesAnOversizedPackage) {
  const std::string package = testing::executable_bytes("big");
  offer(package, signed_020(package));
  auto s = settings();
  // The limit is one byte under the package size, so the download exceeds it by exactly one. The
  // message reports the limit, that is the size minus one.
  s.max_package_bytes = package.size() - 1;
  Updater updater(s);
  ASSERT_TRUE(updater.check().has_value());
  EXPECT_EQ(error_of(updater.download(nullptr)), "the update package is larger than the limit of " +
                                                     std::to_string(package.size() - 1) + " bytes");
  // A refused download keeps nothing: the cache directory is absent or empty.
  EXPECT_TRUE(!fs::exists(s.cache_dir.value()) || fs::is_empty(s.cache_dir.value()));
}

TEST_F(UpdaterTest, LeavesAnExecutableItCannotReplaceToThePackageManager) {
  const std::string package = testing::executable_bytes("version 0.2.0");
  offer(package, signed_020(package));
  // The executable is reached through a link: not a regular file of its own.
  const fs::path link = dir_.path() / "bin/brimvellion-link";
  // The symlink's target is a regular file, yet install refuses the link path. It leaves the
  // target's old text in place.
  fs::create_symlink(executable_, link);
  auto s = settings();
  s.executable = link;
  Updater updater(s);
  ASSERT_TRUE(updater.check().has_value());
  ASSERT_EQ(error_of(updater.download(nullptr)), "(no error)");
  const std::string error = error_of(updater.install());
  EXPECT_NE(error.find("this installation is updated by its package manager"), std::string::npos)
      << error;
  EXPECT_EQ(testing::read_file(executable_), "old executable");
}

TEST_F(UpdaterTest, FetchesOverHttpsOnly) {
  struct Case {
    const char* name;
    std::string endpoint;
    bool loopback_http;
  };
  // Plain http passes only to loopback and only with allow_loopback_http. The flag does not open
  // plain http elsewhere or admit other schemes.
  const Case cases[] = {
      {"loopback http without the test's permission", server_.endpoint(), false},
      {"plain http elsewhere", "http://192.0.2.1/updates/{{target}}-{{arch}}.json", true},
      {"another scheme", "ftp://127.0.0.1/updates.json", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = settings();
    s.endpoint = c.endpoint;
    s.allow_loopback_http = c.loopback_http;
    auto found = Updater(s).check();
    ASSERT_FALSE(found.has_value());
    EXPECT_TRUE(found.error().starts_with("updates are fetched over https only: "))
        << found.error();
  }
  // A package URL outside https is refused the same way, before anything is fetched.
  server_.set_manifest(
      testing::manifest_json("0.2.0", "http://192.0.2.1/package", signed_020("x")));
  // Check accepts a manifest whose package URL is plain http. The URL is refused at download, with
  // the URL quoted in the message.
  Updater updater(settings());
  ASSERT_TRUE(updater.check().has_value());
  EXPECT_EQ(error_of(updater.download(nullptr)),
            "updates are fetched over https only: http://192.0.2.1/package");
}

// The version the signature's trusted comment names is the one offered: a manifest cannot
// present an older signed package as a newer version.
TEST_F(UpdaterTest, OffersOnlyTheVersionTheSignatureNames) {
  // The package itself is the same in every case. Only the manifest's version and the signed
  // trusted comment vary.
  const std::string package = testing::executable_bytes("version 0.1.0");
  struct Case {
    const char* name;
    std::string manifest_version;
    std::string trusted_comment;
    std::string error;  // empty: offered
  };
  // The field must appear exactly once as its own token named "version", separated by tabs or
  // spaces. It is compared as exact text, so "0.2.0+build" differs from "0.2.0" even though
  // versions with build metadata order as equal.
  const Case cases[] = {
      {"an older package claimed as newer", "99.0.0", "timestamp:0\tversion:0.1.0",
       "the update's signed version 0.1.0 differs from the manifest's 99.0.0"},
      {"no version field", "0.2.0", "timestamp:0\tfile:package",
       "the update's signature does not name its version"},
      {"two version fields", "0.2.0", "version:0.2.0 version:0.2.0",
       "the update's signature does not name its version"},
      {"the field's name only inside another", "0.2.0", "old-version:0.2.0",
       "the update's signature does not name its version"},
      {"the same version written otherwise", "0.2.0", "version:0.2.0+build",
       "the update's signed version 0.2.0+build differs from the manifest's 0.2.0"},
      {"the version among other fields", "0.2.0", "timestamp:1 \t file:package\tversion:0.2.0", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server_.set_package(package);
    server_.set_manifest(testing::manifest_json(c.manifest_version, server_.package_url(),
                                                key_.sign(package, c.trusted_comment)));
    Updater updater(settings());
    auto found = updater.check();
    if (c.error.empty()) {
      ASSERT_TRUE(found.has_value()) << found.error();
      ASSERT_TRUE(found->has_value());
      EXPECT_EQ((*found)->version, c.manifest_version);
      continue;
    }
    ASSERT_FALSE(found.has_value());
    EXPECT_EQ(found.error(), c.error);
    // A refused check leaves nothing to download.
    EXPECT_EQ(error_of(updater.download(nullptr)), "no update to download: check for one first");
  }
  // No case fetches the package: a version mismatch stops the update at check.
  EXPECT_EQ(server_.package_requests(), 0);
}

// Every hop of a redirect is https: a hop through plain http is refused before it is followed.
TEST_F(UpdaterTest, RefusesARedirectHopThroughPlainHttp) {
  const std::string package = testing::executable_bytes("version 0.2.0");
  offer(package, signed_020(package));
  // 127.0.0.2 is not a host the test setting lets through (nothing listens there either).
  server_.redirect_manifest("http://127.0.0.2:" + server_.origin().substr(17) + "/m.json");
  auto found = Updater(settings()).check();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(),
            "could not reach the update server: redirect to plain http refused: only https is "
            "followed");
  // Loopback to loopback is the test's own server, as before: the hop is followed (to the
  // package, which is no manifest).
  server_.redirect_manifest(server_.package_url());
  // Redirecting from loopback http to loopback http is followed. The package bytes then fail to
  // parse as a manifest.
  found = Updater(settings()).check();
  ASSERT_FALSE(found.has_value());
  EXPECT_TRUE(found.error().starts_with("the update manifest is invalid: ")) << found.error();
}

// An executable that the system's packages own is left to the package manager.
TEST_F(UpdaterTest, LeavesAPackagedExecutableToThePackageManager) {
  const std::string package = testing::executable_bytes("version 0.2.0");
  offer(package, signed_020(package));
  testing::TempDir bin;
  // The fake dpkg-query goes in a temporary directory that PATH lists first, so the updater's
  // owner lookup runs this script. Its $2 is the script's second argument.
  const auto fake_dpkg = [&](std::string_view script) {
    testing::write_file(bin.path() / "dpkg-query", "#!/bin/sh\n" + std::string(script) + "\n");
    ::chmod((bin.path() / "dpkg-query").c_str(), 0755);
  };
  // ScopedEnv puts PATH back when the test ends.
  testing::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  struct Case {
    const char* name;
    std::optional<fs::path> executable;
    std::string dpkg;
    std::string reason;  // empty: installed
  };
  // A path under /usr is refused even when dpkg reports no owner. A failing dpkg with a not-found
  // message lets the install go ahead.
  const Case cases[] = {
      {"dpkg names its package", std::nullopt, "echo \"brimvellion: $2\"",
       "the package brimvellion owns it"},
      {"under /usr", fs::path("/usr/lib/brimvellion-none/brimvellion"), "exit 1",
       "it lies under /usr"},
      {"dpkg knows no owner", std::nullopt,
       "echo \"no path found matching pattern $2\" >&2; exit 1", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The executable is rewritten in each case because a successful case replaces it.
    testing::write_file(executable_, "old executable");
    fake_dpkg(c.dpkg);
    auto s = settings();
    if (c.executable) s.executable = *c.executable;
    Updater updater(s);
    ASSERT_TRUE(updater.check().has_value());
    ASSERT_EQ(error_of(updater.download(nullptr)), "(no error)");
    const std::string error = error_of(updater.install());
    if (c.reason.empty()) {
      EXPECT_EQ(error, "(no error)");
      EXPECT_EQ(testing::read_file(executable_), package);
      continue;
    }
    // The message names the executable path as configured and the reason, in parentheses.
    EXPECT_EQ(error, "Brimvellion cannot replace its executable " + s.executable->string() + " (" +
                         c.reason + "); this installation is updated by its package manager");
    EXPECT_EQ(testing::read_file(executable_), "old executable");
  }
}

// A missing field is reported with the parser's line and column.
TEST_F(UpdaterTest, ReportsABadManifest) {
  Updater updater(settings());
  server_.set_manifest(R"({"version": "0.2.0", "url": "x"})");
  auto found = updater.check();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(),
            "the update manifest is invalid: missing field `signature` at line 1 column 32");
  // The expected text shows the fake server answers an empty manifest with HTTP 404, and the
  // updater reports that status as its error.
  server_.set_manifest("");
  found = updater.check();
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), "the update server answered HTTP 404");
}

}  // namespace
}  // namespace brim::shell
