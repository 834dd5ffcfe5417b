/*
 * Keeps the process's account session in two guarded caches, the access token and the stored
 * session record, together with an epoch counter. Token readers first try a read hold on the
 * session gate and take the write hold only to refresh. Requests go through run_current, which
 * compares the caller's epoch and token under a read hold and then runs the request with no hold
 * at all. put_session and forget_access_token move the epoch, so any credential taken before them
 * is answered as stale.
 */
#include "desktop_core/credentials/account_provider.h"

#include <algorithm>

namespace brim {

namespace {

CoreError stale_credential() {
  return core_error(codes::kNotAuthenticated, kStaleCredentialMessage);
}

}  // namespace

// Flags C0 control bytes and DEL only; bytes of 0x80 and above pass, so the bytes of a multi-byte
// UTF-8 character are kept, while a tab (0x09) or a line feed (0x0a) is refused.
bool has_control_character(std::string_view token) {
  return std::ranges::any_of(token, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte < 0x20 || byte == 0x7f;
  });
}

CoreError control_in_access_token() {
  return core_error(codes::kInvalidSession, "access token contains control characters");
}

AccountProvider::AccountProvider(std::string base_url, std::shared_ptr<CredentialStore> store,
                                 std::shared_ptr<AccountEventSink> events,
                                 AccountProviderOptions options)
    : base_url_(std::move(base_url)),
      store_(std::move(store)),
      events_(std::move(events)),
      options_(std::move(options)) {}

// Returns a copy of the cached token taken under the token lock, so no caller keeps a reference
// into the guarded value; a poisoned lock answers an error rather than nullopt.
Result<std::optional<std::string>> AccountProvider::cached_token() {
  return token_.with_locked([](std::optional<std::string>& token) { return token; });
}

Result<std::optional<std::string>> AccountProvider::current_credential(std::string_view base_url) {
  // With a token cached, a read hold gives the same answer without queueing behind the
  // authenticated requests in flight.
  auto cached = gate_.with(SessionGate::Mode::kRead, [&] { return cached_token(); });
  // A lock error is passed on as it came.
  if (!cached) return cached;
  if (*cached) return cached;
  // The cache is checked again under the write hold, since another writer may have filled it
  // between the two holds; a caller that waited behind such a writer takes its token instead of
  // refreshing again.
  return gate_.with(SessionGate::Mode::kWrite, [&]() -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(std::optional<std::string> token, cached_token());
    if (token) return token;
    return refresh_device_session(base_url);
  });
}

Result<bool> AccountProvider::ensure_credential_current(std::string_view base_url,
                                                        std::uint64_t epoch,
                                                        std::string_view token) {
  // A different base URL, or an epoch that moved after the caller took its token, is stale without
  // the token being looked at.
  if (base_url != base_url_ || epoch != epoch_.load()) return false;
  ASSIGN_OR_RETURN(std::optional<std::string> cached, cached_token());
  // An empty cache is never current, whatever token the caller holds.
  return cached && *cached == token;
}

template <class R, class F>
Result<R> AccountProvider::run_current(std::string_view base_url, std::uint64_t epoch,
                                       std::string_view token, F&& request) {
  // The gate is held only while the token is compared, never while the request runs: a slow
  // exchange must not hold up a refresh, a sign-in or a sign-out.
  ASSIGN_OR_RETURN(bool current, gate_.with(SessionGate::Mode::kRead, [&] {
    return ensure_credential_current(base_url, epoch, token);
  }));
  // A stale credential never reaches the request, so no request is sent with a replaced token.
  if (!current) return std::unexpected(stale_credential());
  Result<R> outcome = std::forward<F>(request)();
  // A refusal that arrives after the session moved on (a refresh by another caller, a sign-out,
  // another sign-in) says nothing of the current token.
  if (!outcome && outcome.error().code == codes::kNotAuthenticated && epoch != epoch_.load()) {
    // For example, a caller holding epoch 4 whose request is refused while a refresh moved the
    // epoch to 5 gets this stale error; other errors, and a refusal with the epoch unchanged, are
    // answered as the request gave them.
    return std::unexpected(stale_credential());
  }
  return outcome;
}

Result<nlohmann::json> AccountProvider::call_with_credential(std::string_view base_url,
                                                             std::uint64_t epoch,
                                                             std::string_view token,
                                                             const JsonRequest& request) {
  return run_current<nlohmann::json>(base_url, epoch, token, request);
}

Result<platform::HttpStream> AccountProvider::fetch_with_credential(std::string_view base_url,
                                                                    std::uint64_t epoch,
                                                                    std::string_view token,
                                                                    const StreamRequest& request) {
  return run_current<platform::HttpStream>(base_url, epoch, token, request);
}

Result<std::optional<std::string>> AccountProvider::refresh_credential(
    std::string_view base_url, std::string_view rejected_token) {
  // Only a cached token that differs from the rejected one counts; the same token, or none, means
  // a refresh is still needed.
  auto newer = [&]() -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(std::optional<std::string> cached, cached_token());
    if (cached && *cached != rejected_token) return cached;
    return std::nullopt;
  };
  // Another caller may have refreshed already: its token is handed out under a read hold.
  auto found = gate_.with(SessionGate::Mode::kRead, newer);
  // An error or a newer token ends here; nullopt goes on to the write hold.
  if (!found || *found) return found;
  return gate_.with(SessionGate::Mode::kWrite, [&]() -> Result<std::optional<std::string>> {
    ASSIGN_OR_RETURN(
        std::optional<std::string> replaced,
        token_.with_locked([&](std::optional<std::string>& token) -> std::optional<std::string> {
          // Checked again under the token lock, because a refresh may have finished while this
          // caller waited for the write hold.
          if (token && *token != rejected_token) return token;
          // The epoch stays; a successful refresh moves it.
          token.reset();
          return std::nullopt;
        }));
    if (replaced) return replaced;
    return refresh_device_session(base_url);
  });
}

Result<void> AccountProvider::reject_credential(std::string_view base_url, std::string_view token) {
  // A token of another backend changes nothing and is answered as success.
  if (base_url != base_url_) return {};
  return gate_.with(SessionGate::Mode::kWrite, [&]() -> Result<void> {
    ASSIGN_OR_RETURN(bool in_memory, token_.with_locked([&](std::optional<std::string>& cached) {
      return cached && *cached == token;
    }));
    // A token already replaced by a refresh or a sign-in leaves the session as it is.
    if (!in_memory) return {};
    return clear_device_session();
  });
}

Result<std::optional<DeviceSessionMetadata>> AccountProvider::load_device_session() {
  // The session lock is held across the store's load, so it is read at most once.
  return session_.with_locked(
      [&](SessionField& field) -> Result<std::optional<DeviceSessionMetadata>> {
        if (field.state == SessionState::kUnloaded) {
          ASSIGN_OR_RETURN(std::optional<DeviceSessionMetadata> loaded,
                           store_->load_device_session_record(base_url_));
          // An absent record is cached as kEmpty, so later calls answer nullopt without asking the
          // store again; a store error returns before the state is set, so it stays kUnloaded and
          // the next call retries.
          field.state = loaded ? SessionState::kLoaded : SessionState::kEmpty;
          field.metadata = loaded ? std::move(*loaded) : DeviceSessionMetadata{};
        }
        if (field.state == SessionState::kEmpty) return std::nullopt;
        return field.metadata;
      });
}

// Replaces both caches without touching the store; a nullopt session marks the cache kEmpty, and a
// nullopt token leaves no token cached. The two locks are taken one after the other, never
// together.
Result<void> AccountProvider::put_session(const std::optional<StoredDeviceSession>& session,
                                          std::optional<std::string> access_token) {
  RETURN_IF_ERROR(session_.with_locked([&](SessionField& field) {
    field.state = session ? SessionState::kLoaded : SessionState::kEmpty;
    field.metadata = session ? metadata_of(*session) : DeviceSessionMetadata{};
  }));
  RETURN_IF_ERROR(token_.with_locked(
      [&](std::optional<std::string>& token) { token = std::move(access_token); }));
  // The epoch moves once, after both caches changed.
  epoch_.fetch_add(1);
  return {};
}

Result<void> AccountProvider::forget_access_token() {
  // The epoch moves even when no token was cached.
  epoch_.fetch_add(1);
  return token_.with_locked([](std::optional<std::string>& token) { token.reset(); });
}

Result<void> AccountProvider::clear_stored_session() {
  // The store's error is held back: the cached session is emptied and the sign-out announced
  // anyway, and only then is the error answered.
  Result<void> cleared = store_->clear_device_credential(base_url_);
  RETURN_IF_ERROR(session_.with_locked([](SessionField& field) {
    field.state = SessionState::kEmpty;
    field.metadata = DeviceSessionMetadata{};
  }));
  events_->emit_account_changed(AccountSnapshot::local_only());
  return cleared;
}

Result<void> AccountProvider::clear_device_session() {
  // The token goes first, so the epoch has already moved when the sign-out is announced.
  RETURN_IF_ERROR(forget_access_token());
  return clear_stored_session();
}

}  // namespace brim
