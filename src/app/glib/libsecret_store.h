// The desktop's secret store through libsecret (the Secret Service on the session bus).
//
// Entries use a schema of their own with the attributes "service" and "username", declared
// without name matching, so that the user sees them in the desktop's keyring tools and
// `secret-tool lookup service … username …` finds them. Every call is bounded: a keyring that
// waits on an unlock prompt, or a bus that does not answer, fails with "timed out" once the
// time-out has passed instead of holding its caller for ever. There is no plain-text fallback.
//
// Threads: any thread; each call runs libsecret's synchronous API on the calling thread.
#pragma once

#include <chrono>

#include "platform/secret_store.h"

namespace brim {

inline constexpr std::chrono::milliseconds kDefaultKeyringTimeout = std::chrono::seconds(30);

class LibsecretStore : public platform::SecretStore {
 public:
  explicit LibsecretStore(std::chrono::milliseconds timeout = kDefaultKeyringTimeout)
      : timeout_(timeout) {}

  platform::SecretResult<void> store(const platform::SecretKey& key, std::string_view label,
                                     std::string_view secret) override;
  platform::SecretResult<std::optional<std::string>> lookup(
      const platform::SecretKey& key) override;
  platform::SecretResult<bool> clear(const platform::SecretKey& key) override;

 private:
  std::chrono::milliseconds timeout_;
};

}  // namespace brim
