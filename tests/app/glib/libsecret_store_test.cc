// The libsecret store's time-out: a session bus that accepts the connection and never answers
// stands in for a keyring stuck on an unlock prompt. Each case runs in a child process, because
// GLib keeps the session bus connection it makes for the life of the process.
#include "app/glib/libsecret_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>

#include "platform/file_info.h"
#include "support/forked_child.h"
#include "support/temp_dir.h"

namespace brim {
namespace {

// A listening socket that nobody ever accepts on or answers.
platform::UniqueFd silent_socket(const std::filesystem::path& path) {
  platform::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_TRUE(fd);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  EXPECT_EQ(::listen(fd.get(), 8), 0);
  return fd;
}

TEST(LibsecretStore, EveryCallEndsWhenTheKeyringDoesNotAnswer) {
  testing::TempDir dir;
  const auto socket_path = dir / "bus";
  platform::UniqueFd bus = silent_socket(socket_path);
  auto outcome = testing::run_forked([&] {
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + socket_path.string()).c_str(), 1);
    LibsecretStore store(std::chrono::milliseconds(300));
    const platform::SecretKey key{"com.brimvellion.desktop.auth", "device-refresh:x"};
    auto report = [](const char* op, const platform::SecretError& error) {
      std::printf(
          "%s %s %s\n", op,
          error.kind == platform::SecretError::Kind::kUnavailable ? "unavailable" : "failed",
          error.message.c_str());
    };
    if (auto r = store.lookup(key); !r) report("lookup", r.error());
    if (auto r = store.store(key, "label", "secret"); !r) report("store", r.error());
    if (auto r = store.clear(key); !r) report("clear", r.error());
    std::fflush(stdout);
  });
  ASSERT_TRUE(outcome.ended) << outcome.err;
  EXPECT_EQ(
      outcome.out,
      "lookup unavailable timed out\nstore unavailable timed out\nclear unavailable timed out\n")
      << outcome.err;
}

TEST(LibsecretStore, NoSessionBusMeansTheStoreCannotBeOpened) {
  testing::TempDir dir;
  auto outcome = testing::run_forked([&] {
    // A bus address whose socket does not exist.
    ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir / "none").string()).c_str(), 1);
    LibsecretStore store(std::chrono::milliseconds(5000));
    auto r = store.lookup({"com.brimvellion.desktop.auth", "device-refresh:x"});
    std::printf("%s\n", !r && r.error().kind == platform::SecretError::Kind::kUnavailable
                            ? "unavailable"
                            : "other");
    std::fflush(stdout);
  });
  ASSERT_TRUE(outcome.ended) << outcome.err;
  EXPECT_EQ(outcome.out, "unavailable\n") << outcome.err;
}

}  // namespace
}  // namespace brim
