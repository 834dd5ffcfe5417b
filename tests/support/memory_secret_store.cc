/*
 * Keeps secrets in an ordered map keyed by the service and user strings, behind one mutex that
 * every member locks. Each of store, lookup and clear first counts its call, then returns the
 * error injected for its operation if there is one, and only then touches the entries, so a failed
 * call is still counted and leaves the entries as they were. fail and heal set and drop those
 * errors. secret, size and calls read the state back for assertions and are not counted.
 */
#include "support/memory_secret_store.h"

namespace brim::testing {

namespace {

// Builds the owned pair the map is keyed by, so entries sort and match on the service first, then
// the user.
std::pair<std::string, std::string> pair_of(const platform::SecretKey& key) {
  return {std::string(key.service), std::string(key.user)};
}

}  // namespace

platform::SecretResult<void> MemorySecretStore::store(const platform::SecretKey& key,
                                                      std::string_view,
                                                      std::string_view secret) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::kStore];
  if (auto it = failures_.find(Op::kStore); it != failures_.end()) {
    return std::unexpected(it->second);
  }
  // The label argument is dropped, and storing again for the same pair replaces the earlier
  // secret.
  entries_[pair_of(key)] = std::string(secret);
  return {};
}

platform::SecretResult<std::optional<std::string>> MemorySecretStore::lookup(
    const platform::SecretKey& key) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::kLookup];
  if (auto it = failures_.find(Op::kLookup); it != failures_.end()) {
    return std::unexpected(it->second);
  }
  auto it = entries_.find(pair_of(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

platform::SecretResult<bool> MemorySecretStore::clear(const platform::SecretKey& key) {
  std::lock_guard lock(mutex_);
  ++calls_[Op::kClear];
  if (auto it = failures_.find(Op::kClear); it != failures_.end()) {
    return std::unexpected(it->second);
  }
  // True only when an entry existed; clearing a pair that was never stored is not an error.
  return entries_.erase(pair_of(key)) > 0;
}

void MemorySecretStore::fail(Op op, platform::SecretError error) {
  std::lock_guard lock(mutex_);
  failures_[op] = std::move(error);
}

void MemorySecretStore::heal() {
  std::lock_guard lock(mutex_);
  failures_.clear();
}

std::optional<std::string> MemorySecretStore::secret(std::string_view service,
                                                     std::string_view user) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find({std::string(service), std::string(user)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::size_t MemorySecretStore::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

int MemorySecretStore::calls(Op op) const {
  std::lock_guard lock(mutex_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

}  // namespace brim::testing
