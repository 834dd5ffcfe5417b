// A secret store in memory, for tests: entries by service and user name, a log of the calls, and
// failures to inject per operation.
//
// Threads: every member may be called from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.h"

namespace brim::testing {

class MemorySecretStore : public platform::SecretStore {
 public:
  enum class Op { kStore, kLookup, kClear };

  platform::SecretResult<void> store(const platform::SecretKey& key, std::string_view label,
                                     std::string_view secret) override;
  platform::SecretResult<std::optional<std::string>> lookup(
      const platform::SecretKey& key) override;
  platform::SecretResult<bool> clear(const platform::SecretKey& key) override;

  // Every later call of `op` fails with `error` until `heal`.
  void fail(Op op, platform::SecretError error);
  void heal();

  // The secret stored for the pair, nullopt when none.
  std::optional<std::string> secret(std::string_view service, std::string_view user) const;
  std::size_t size() const;
  // How many calls of `op` were made.
  int calls(Op op) const;

 private:
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
  std::map<Op, platform::SecretError> failures_;
  std::map<Op, int> calls_;
};

}  // namespace brim::testing
