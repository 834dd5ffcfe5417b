// What the tests that run inside tests/support/with-keyring.sh share: whether they do, and the
// environment that hands its Secret Service and a service origin to a command runner.
#pragma once

#include <cstdlib>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/fake_service.h"

namespace brim::testing {

inline bool in_keyring_session() {
  const char* marker = std::getenv("BRIM_KEYRING_SESSION");
  return marker && std::string(marker) == "1";
}

inline bool on_ci() {
  const char* ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

#define REQUIRE_KEYRING_SESSION()                                          \
  do {                                                                     \
    if (!::brim::testing::in_keyring_session()) {                          \
      if (::brim::testing::on_ci()) {                                      \
        FAIL() << "run this binary through tests/support/with-keyring.sh"; \
      }                                                                    \
      GTEST_SKIP() << "not inside tests/support/with-keyring.sh";          \
    }                                                                      \
  } while (0)

inline std::map<std::string, std::optional<std::string>> session_env(const std::string& base_url) {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
    const char* value = std::getenv(name);
    env[name] = value ? std::optional<std::string>(value) : std::nullopt;
  }
  env["PUBLIC_BRIMVELLION_API_URL"] = base_url;
  return env;
}

// The device session the fake service issued, as the front-end hands it to
// `core_account_install`.
inline nlohmann::json issued_session_json(const FakeService& fake) {
  const FakeServiceState state = fake.state();
  return {{"baseUrl", fake.base_url() + "/"},
          {"userId", state.user_id},
          {"email", state.email},
          {"deviceSessionId", state.device_session_id},
          {"accessTokenExpiresAt", state.access_expires_at},
          {"accessToken", state.access_token},
          {"refreshToken", state.refresh_token}};
}

}  // namespace brim::testing
