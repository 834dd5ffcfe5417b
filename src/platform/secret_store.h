// The desktop's secret store (the Secret Service on Linux): one secret text per pair of service
// name and user name, created or replaced, looked up and removed.
//
// An interface, so that only the application's own library talks to the keyring: the
// application passes the libsecret implementation, tests pass an in-memory one. A missing entry
// is an answer, never a failure. Implementations may be called from any thread.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace brim::platform {

struct SecretError {
  enum class Kind {
    // The store could not be reached at all: no Secret Service, no session bus, or a call that
    // ran out of time (a locked keyring waiting on an unlock prompt, say).
    kUnavailable,
    // The store was reached and refused or failed the operation.
    kFailed,
  };
  Kind kind = Kind::kFailed;
  std::string message;

  friend bool operator==(const SecretError&, const SecretError&) = default;
};

template <class T>
using SecretResult = std::expected<T, SecretError>;

// The entry's name: the service name and the user name.
struct SecretKey {
  std::string_view service;
  std::string_view user;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Creates the entry or replaces its secret. `label` is what keyring tools show for it.
  virtual SecretResult<void> store(const SecretKey& key, std::string_view label,
                                   std::string_view secret) = 0;

  // The entry's secret, or nullopt when there is no such entry.
  virtual SecretResult<std::optional<std::string>> lookup(const SecretKey& key) = 0;

  // Removes the entry; answers false when there was none.
  virtual SecretResult<bool> clear(const SecretKey& key) = 0;
};

}  // namespace brim::platform
