/*
 * Tests CredentialStore, which keeps one device session per user: a refresh secret in a secret
 * store keyed by base URL, and a small JSON metadata document on disk. Each test uses a fake home
 * folder and an in-memory secret store that can be told to fail. The secret store is shared by
 * pointer, so a test can inspect the entries the store writes and inject failures before a call.
 * Loading a record never changes the file. Persisting writes the secret before the document.
 * Clearing attempts both removals even when one of them fails.
 */
#include "desktop_core/credentials/credential_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folders.h"
#include "support/memory_secret_store.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

namespace fs = std::filesystem;
using platform::SecretError;
using testing::FakeHome;
using testing::MemorySecretStore;

// Every fixture session and the `doc` documents use this base URL, so the stored credential key is
// "device-refresh:" followed by it.
constexpr std::string_view kBase = "https://api.example.test";

// Builds a complete session whose refresh token is "refresh-1" and whose validated flag is true;
// only the base URL can be varied, and tests change other fields on the returned copy.
StoredDeviceSession session_of(std::string base_url = std::string(kBase)) {
  return StoredDeviceSession{std::move(base_url), "user-1", "user@example.com", "ds-1",
                             "2030-01-01T00:00:00.000Z", "refresh-1", true};
}

// Uses lstat, so a symlink reports its own mode rather than its target's. The 07777 mask drops the
// file-type bits, which lets the result compare directly with 0600 or 0700.
unsigned file_mode(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Each test gets a fresh fake home and an empty secret store, so no test sees files or entries
// left by another.
class CredentialStoreTest : public ::testing::Test {
 protected:
  // The location the store is expected to use under the fake app-data folder; the tests write to
  // and read from this path to check what the store did.
  fs::path file() const { return home_.app_data() / "brimvellion" / "device-session.json"; }
  void write(const std::string& text) { testing::write_file(file(), text); }

  FakeHome home_;
  // Shared with store_, so the test can check secrets_ for the entries the store writes and call
  // fail() before a call to inject errors.
  std::shared_ptr<MemorySecretStore> secrets_ = std::make_shared<MemorySecretStore>();
  // Built with only the secret store, so it finds its document through its own folder lookup; the
  // tests that need another location build a second store with a path resolver.
  CredentialStore store_{secrets_};
};

// A document of kBase with `members` spliced in after its fixed ones.
std::string doc(std::string_view members, bool with_key = true) {
  std::string text = R"({"baseUrl":"https://api.example.test")";
  if (with_key) text += R"(,"credentialKey":"device-refresh:https://api.example.test")";
  if (!members.empty()) text += "," + std::string(members);
  return text + "}";
}

// The four string members that a loadable record needs. lastAuthAt and validated are left out,
// which shows they are optional.
constexpr std::string_view kFull =
    R"("userId":"u","email":"e","deviceSessionId":"d","accessTokenExpiresAt":"t")";

// For the asked base URL, documents that merely do not match load as "no record" rather than as an
// error. That covers another base URL, a missing credential key, a key in a different case, and
// top-level values that are not objects. The validated flag is false only when it is the JSON
// literal false. The string "false" still reads as true, and so does an absent flag.
TEST_F(CredentialStoreTest, LoadReadsOnlyTheAskedBaseUrlsSession) {
  struct Case {
    std::string name;
    std::string text;
    std::optional<bool> validated;  // nullopt: loads as none
  };
  const std::string full(kFull);
  const std::vector<Case> cases = {
      {"complete, validated absent", doc(full), true},
      {"validated false", doc(full + R"(,"validated":false)"), false},
      {"validated as a string", doc(full + R"(,"validated":"false")"), true},
      {"other members and no lastAuthAt", doc(full + R"(,"extra":[1,2])"), true},
      {"another base URL",
       R"({"baseUrl":"https://other.example.test","credentialKey":"device-refresh:https://other.example.test",)" +
           full + "}",
       std::nullopt},
      {"credential key absent", doc(full, /*with_key=*/false), std::nullopt},
      {"credential key in another case",
       R"({"baseUrl":"https://api.example.test","credentialKey":"Device-refresh:https://api.example.test",)" +
           full + "}",
       std::nullopt},
      {"an array", "[]", std::nullopt},
      {"null", "null", std::nullopt},
      {"a string", R"("text")", std::nullopt},
  };
  // The same file is overwritten for each case, so each load sees only that case's text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.text);
    auto loaded = store_.load_device_session_record(kBase);
    ASSERT_TRUE(loaded) << loaded.error().message;
    // The outer result must succeed. Its inner optional is empty exactly when the case expects no
    // record.
    ASSERT_EQ(loaded->has_value(), c.validated.has_value());
    if (c.validated) {
      EXPECT_EQ(**loaded, (DeviceSessionMetadata{std::string(kBase), "u", "e", "d", "t",
                                                 *c.validated}));
    }
    EXPECT_EQ(testing::read_file(file()), c.text);  // never rewritten by a load
  }
}

// Documents that fail to parse, or that break the field rules, are errors and not "no record".
// userId is checked first, so the case missing both userId and email names userId. An empty userId
// counts as omitted, but a single space passes. A numeric accessTokenExpiresAt counts as omitted.
// The byte case expects the read-step message rather than the parse-step one.
TEST_F(CredentialStoreTest, LoadRefusesBrokenDocuments) {
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"{", "could not parse device session metadata: "},
      {doc(R"("email":"e","deviceSessionId":"d","accessTokenExpiresAt":"t")"),
       "device session metadata omitted userId"},
      {doc(R"("deviceSessionId":"d","accessTokenExpiresAt":"t")"),
       "device session metadata omitted userId"},
      {doc(R"("userId":"","email":"e","deviceSessionId":"d","accessTokenExpiresAt":"t")"),
       "device session metadata omitted userId"},
      {doc(R"("userId":" ","email":"e","deviceSessionId":"d","accessTokenExpiresAt":5)"),
       "device session metadata omitted accessTokenExpiresAt"},
      {std::string("\xff\xfe"), "could not read device session metadata: "},
  };
  // Only the message prefix is compared, because the parse and read errors end with a detail that
  // the test does not fix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    write(c.text);
    auto loaded = store_.load_device_session_record(kBase);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().code, "auth_unavailable");
    EXPECT_TRUE(loaded.error().message.starts_with(c.message)) << loaded.error().message;
  }
}

TEST_F(CredentialStoreTest, LoadReadsOnlyARegularFileOfAtMostOneMebibyte) {
  EXPECT_EQ(store_.load_device_session_record(kBase), std::nullopt);  // no file at all

  // The symlink target holds a valid document, so the refusal below can only come from the link
  // itself.
  const fs::path target = home_.home() / "elsewhere.json";
  testing::write_file(target, doc(std::string(kFull)));
  fs::create_directories(file().parent_path());
  fs::create_symlink(target, file());
  auto through_link = store_.load_device_session_record(kBase);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error(),
            (CoreError{"auth_unavailable",
                       "could not read device session metadata: not a regular file"}));

  // The FIFO and the oversized file reuse the same path, so the previous entry must be removed
  // first.
  fs::remove(file());
  ASSERT_EQ(::mkfifo(file().c_str(), 0600), 0);
  auto fifo = store_.load_device_session_record(kBase);  // must not block on the FIFO
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message, "could not read device session metadata: not a regular file");

  // The spaces go just before the closing brace, so the document stays valid JSON and only its
  // size can be refused; the padding brings the length to kDeviceSessionFileLimit + 1.
  fs::remove(file());
  std::string padded = doc(std::string(kFull));
  padded.insert(padded.size() - 1, std::string(kDeviceSessionFileLimit + 1 - padded.size(), ' '));
  ASSERT_EQ(padded.size(), kDeviceSessionFileLimit + 1);
  write(padded);
  auto large = store_.load_device_session_record(kBase);
  ASSERT_FALSE(large);
  EXPECT_EQ(large.error().message, "could not read device session metadata: file is too large");

  padded.erase(padded.size() - 2, 1);  // exactly the limit still loads
  write(padded);
  auto at_limit = store_.load_device_session_record(kBase);
  ASSERT_TRUE(at_limit) << at_limit.error().message;
  EXPECT_TRUE(at_limit->has_value());
}

// The first persist must create the app-data folder itself, because the check above shows that the
// folder does not exist yet.
TEST_F(CredentialStoreTest, PersistWritesTheSecretAndAPrivateDocument) {
  ASSERT_FALSE(fs::exists(home_.app_data()));
  ASSERT_TRUE(store_.persist_device_credential(session_of()));

  EXPECT_EQ(secrets_->secret(kCredentialService, "device-refresh:https://api.example.test"),
            "refresh-1");
  const std::string text = testing::read_file(file());
  // lastAuthAt changes with each persist, so it is cut out and spliced into the expected text. The
  // offset is 14: the 10 characters of the key, then the three characters of the quote, colon and
  // space, then the opening quote. The 24 characters taken match the length of a stamp such as
  // "2030-01-01T00:00:00.000Z".
  const std::string stamp = text.substr(text.find("lastAuthAt") + 14, 24);
  EXPECT_EQ(text,
            "{\n"
            "  \"accessTokenExpiresAt\": \"2030-01-01T00:00:00.000Z\",\n"
            "  \"baseUrl\": \"https://api.example.test\",\n"
            "  \"credentialKey\": \"device-refresh:https://api.example.test\",\n"
            "  \"deviceSessionId\": \"ds-1\",\n"
            "  \"email\": \"user@example.com\",\n"
            "  \"lastAuthAt\": \"" + stamp + "\",\n"
            "  \"userId\": \"user-1\",\n"
            "  \"validated\": true\n"
            "}");
  // The refresh token is kept only in the secret store and never appears in the document.
  EXPECT_EQ(text.find("refresh-1"), std::string::npos);
  // The file is private to its owner, and so are both folders above it, including the app-data
  // folder that persist created.
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_EQ(file_mode(home_.app_data()), 0700u);
  EXPECT_EQ(file_mode(file().parent_path()), 0700u);

  auto loaded = store_.load_device_session_record(kBase);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, metadata_of(session_of()));

  // A file that others could read is replaced by a private one.
  ASSERT_EQ(::chmod(file().c_str(), 0644), 0);
  // A second persist with a changed flag shows the document is rewritten: its mode returns to 0600
  // and validated now reads false.
  StoredDeviceSession unvalidated = session_of();
  unvalidated.validated = false;
  ASSERT_TRUE(store_.persist_device_credential(unvalidated));
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_FALSE((*store_.load_device_session_record(kBase))->validated);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(file().parent_path()), {}), 1);
}

// Each step of persist reports its own message, and none of these messages carries the underlying
// detail. When the secret store fails, the step is named by the error kind: kUnavailable means
// "open", and kFailed means "persist".
TEST_F(CredentialStoreTest, PersistFailuresSayWhichStepFailed) {
  secrets_->fail(MemorySecretStore::Op::kStore, {SecretError::Kind::kUnavailable, "timed out"});
  EXPECT_EQ(store_.persist_device_credential(session_of()).error(),
            (CoreError{"auth_unavailable", "could not open device credential storage"}));
  secrets_->fail(MemorySecretStore::Op::kStore, {SecretError::Kind::kFailed, "refused"});
  EXPECT_EQ(store_.persist_device_credential(session_of()).error(),
            (CoreError{"auth_unavailable", "could not persist device credential"}));
  // The secret is written before the document, so a secret failure leaves no document behind.
  EXPECT_FALSE(fs::exists(file()));
  // heal() clears the injected failure, so the following persists reach the later steps.
  secrets_->heal();

  // A resolver that fails stands in for an app-data folder that cannot be found.
  CredentialStore unresolved(secrets_, [] {
    return MsgResult<fs::path>(std::unexpected(std::string("Could not resolve app data dir: x")));
  });
  EXPECT_EQ(unresolved.persist_device_credential(session_of()).error(),
            (CoreError{"auth_unavailable", "could not resolve device session storage"}));
  // The secret was written first and stays.
  EXPECT_EQ(secrets_->size(), 1u);

  // A file where the folder should be.
  testing::write_file(home_.home() / "blocker", "x");
  // Points the store below a regular file, so creating the folders fails at the "prepare" step.
  CredentialStore blocked(secrets_, [&] {
    return MsgResult<fs::path>(home_.home() / "blocker" / "brimvellion" / "device-session.json");
  });
  EXPECT_EQ(blocked.persist_device_credential(session_of()).error(),
            (CoreError{"auth_unavailable", "could not prepare device session storage"}));

  // A folder where the file should be: the old content is never half replaced.
  fs::create_directories(file());
  // With a folder at the document's path, the write fails at its last step, and the existing
  // folder is left as it was.
  EXPECT_EQ(store_.persist_device_credential(session_of()).error(),
            (CoreError{"auth_unavailable", "could not persist device session metadata"}));
}

// A missing entry reads as nullopt, not as an error. Lookup failures keep their detail.
// kUnavailable maps to local_error with a keychain message, and kFailed maps to auth_unavailable.
TEST_F(CredentialStoreTest, ReadRefreshCredentialTellsMissingFromFailed) {
  EXPECT_EQ(store_.read_refresh_credential(kBase), std::nullopt);
  ASSERT_TRUE(store_.persist_device_credential(session_of()));
  EXPECT_EQ(store_.read_refresh_credential(kBase), "refresh-1");

  secrets_->fail(MemorySecretStore::Op::kLookup, {SecretError::Kind::kUnavailable, "timed out"});
  EXPECT_EQ(store_.read_refresh_credential(kBase).error(),
            (CoreError{"local_error", "Could not open keychain entry: timed out"}));
  secrets_->fail(MemorySecretStore::Op::kLookup, {SecretError::Kind::kFailed, "locked"});
  EXPECT_EQ(store_.read_refresh_credential(kBase).error(),
            (CoreError{"auth_unavailable", "could not read device credential: locked"}));
}

// Each removal is attempted even if the other fails, and the call reports failure if either fails.
// Clearing when there is nothing to remove counts as success.
TEST_F(CredentialStoreTest, ClearTriesBothRemovals) {
  EXPECT_TRUE(store_.clear_device_credential(kBase));  // nothing there is no failure

  ASSERT_TRUE(store_.persist_device_credential(session_of()));
  // Shares secrets_ with store_, so its secret removal succeeds while its document removal cannot
  // even locate the file.
  CredentialStore unresolved(secrets_, [] {
    return MsgResult<fs::path>(std::unexpected(std::string("Could not resolve app data dir: x")));
  });
  EXPECT_EQ(unresolved.clear_device_credential(kBase).error(),
            (CoreError{"auth_unavailable", "could not fully clear device session"}));
  EXPECT_EQ(secrets_->size(), 0u);  // the entry went anyway
  EXPECT_TRUE(fs::exists(file()));

  ASSERT_TRUE(store_.persist_device_credential(session_of()));
  // This time the secret removal fails while the document is removed. The following call after
  // heal() then succeeds even though only the secret is left.
  secrets_->fail(MemorySecretStore::Op::kClear, {SecretError::Kind::kFailed, "refused"});
  EXPECT_FALSE(store_.clear_device_credential(kBase));
  EXPECT_FALSE(fs::exists(file()));  // the file went anyway
  secrets_->heal();
  EXPECT_TRUE(store_.clear_device_credential(kBase));
  EXPECT_EQ(secrets_->size(), 0u);
}

// The document holds one base URL at a time, but secrets are keyed by base URL. A second persist
// therefore hides the first record while its refresh secret stays readable.
TEST_F(CredentialStoreTest, ASecondBaseUrlReplacesTheFileButNotTheFirstSecret) {
  ASSERT_TRUE(store_.persist_device_credential(session_of()));
  StoredDeviceSession other = session_of("https://other.example.test");
  other.refresh_token = "refresh-2";
  ASSERT_TRUE(store_.persist_device_credential(other));
  EXPECT_EQ(store_.load_device_session_record(kBase), std::nullopt);
  EXPECT_EQ(store_.read_refresh_credential(kBase), "refresh-1");
  EXPECT_TRUE(*store_.load_device_session_record("https://other.example.test"));
}

}  // namespace
}  // namespace brim
