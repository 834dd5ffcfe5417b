// The account operations behind the front-end's account commands: the snapshot, the install of a
// device session handed over after the browser sign-in (verified with "/v1/me", rolled back when
// the service refuses it), and sign-out.
#include "common/utf8.h"
#include "desktop_core/credentials/account_provider.h"
#include "desktop_core/credentials/service_api.h"

namespace brim {

namespace {

CoreError invalid_session(std::string_view message) {
  return core_error(codes::kInvalidSession, message);
}

}  // namespace

Result<AccountSnapshot> AccountProvider::load_account_snapshot() {
  ASSIGN_OR_RETURN(std::optional<DeviceSessionMetadata> stored, load_device_session());
  if (stored && stored->validated) return AccountSnapshot::enabled(stored->user_id, stored->email);
  return AccountSnapshot::local_only();
}

Result<AccountSnapshot> AccountProvider::install_account_session(InstalledDeviceSession session) {
  return gate_.with(SessionGate::Mode::kWrite, [&] { return install_locked(std::move(session)); });
}

Result<AccountSnapshot> AccountProvider::logout_account() {
  return gate_.with(SessionGate::Mode::kWrite, [&] { return logout_locked(); });
}

Result<void> AccountProvider::roll_back(const std::optional<StoredDeviceSession>& previous,
                                        std::optional<std::string> previous_token) {
  RETURN_IF_ERROR(previous ? store_->persist_device_credential(*previous)
                           : store_->clear_device_credential(base_url_));
  return put_session(previous, std::move(previous_token));
}

void AccountProvider::revoke_replaced(const std::optional<StoredDeviceSession>& previous,
                                      const StoredDeviceSession& installed) const {
  if (!previous) return;
  if (previous->device_session_id == installed.device_session_id &&
      previous->refresh_token == installed.refresh_token) {
    return;  // the same session, installed again
  }
  (void)revoke_device_session(*previous);
}

Result<AccountSnapshot> AccountProvider::install_locked(InstalledDeviceSession session) {
  while (!session.base_url.empty() && session.base_url.back() == '/') session.base_url.pop_back();
  if (session.base_url != base_url_) {
    return std::unexpected(invalid_session("device session belongs to a different backend"));
  }
  for (const std::string* field : {&session.user_id, &session.email, &session.device_session_id,
                                   &session.access_token_expires_at, &session.refresh_token}) {
    if (is_blank_text(*field)) {
      return std::unexpected(invalid_session("device session omitted a required field"));
    }
  }
  std::string access_token(trim_unicode_whitespace(session.access_token));
  if (access_token.empty()) {
    return std::unexpected(invalid_session("device session omitted accessToken"));
  }
  if (has_control_character(access_token)) return std::unexpected(control_in_access_token());

  std::optional<StoredDeviceSession> previous;
  ASSIGN_OR_RETURN(std::optional<DeviceSessionMetadata> stored, load_device_session());
  if (stored) {
    ASSIGN_OR_RETURN(std::optional<std::string> previous_refresh,
                     store_->read_refresh_credential(base_url_));
    if (!previous_refresh) {
      return std::unexpected(core_error(
          codes::kAuthUnavailable, "device session metadata has no matching refresh credential"));
    }
    previous = with_refresh_token(*stored, std::move(*previous_refresh));
  }
  ASSIGN_OR_RETURN(std::optional<std::string> previous_token, cached_token());

  StoredDeviceSession installed{session.base_url,
                                session.user_id,
                                session.email,
                                session.device_session_id,
                                session.access_token_expires_at,
                                session.refresh_token,
                                /*validated=*/false};
  // The access token lives on in `access_token` alone.
  session.access_token.clear();
  session.refresh_token.clear();

  // Refuses the install: the new session is revoked and the previous state restored. A failed
  // roll-back replaces the reason.
  auto refuse = [&](CoreError reason) -> Result<AccountSnapshot> {
    (void)revoke_device_session(installed);
    RETURN_IF_ERROR(roll_back(previous, std::move(previous_token)));
    return std::unexpected(std::move(reason));
  };

  if (auto persisted = store_->persist_device_credential(installed); !persisted) {
    return refuse(std::move(persisted).error());
  }
  RETURN_IF_ERROR(put_session(installed, std::nullopt));

  auto identity = fetch_account_identity(base_url_, access_token, options_.api);
  if (!identity) {
    if (identity.error().code == codes::kAuthUnavailable) {
      // The service could not answer: the session stays stored, unverified, until a refresh.
      revoke_replaced(previous, installed);
      return std::unexpected(std::move(identity).error());
    }
    return refuse(std::move(identity).error());
  }
  if (identity->id != installed.user_id || identity->email != installed.email) {
    return refuse(core_error(codes::kAccountMismatch,
                             "device session identity does not match its access credential"));
  }

  installed.validated = true;
  if (auto persisted = store_->persist_device_credential(installed); !persisted) {
    revoke_replaced(previous, installed);
    return std::unexpected(std::move(persisted).error());
  }
  revoke_replaced(previous, installed);
  RETURN_IF_ERROR(put_session(installed, std::move(access_token)));
  AccountSnapshot snapshot = AccountSnapshot::enabled(installed.user_id, installed.email);
  events_->emit_account_changed(snapshot);
  return snapshot;
}

Result<AccountSnapshot> AccountProvider::logout_locked() {
  // Sign-out goes on whatever stands in the way of the revoke.
  std::optional<StoredDeviceSession> revocable;
  if (auto stored = load_device_session(); stored && *stored) {
    auto refresh_token = store_->read_refresh_credential(base_url_);
    if (refresh_token && *refresh_token) {
      revocable = with_refresh_token(**stored, std::move(**refresh_token));
    }
  }
  // The keyring entry goes first: while it cannot be removed the account stays signed in as it
  // was, file included, so that a later sign-out can still revoke the session.
  RETURN_IF_ERROR(store_->clear_refresh_credential(base_url_));
  RETURN_IF_ERROR(forget_access_token());
  if (revocable) (void)revoke_device_session(*revocable);
  RETURN_IF_ERROR(clear_stored_session());
  return AccountSnapshot::local_only();
}

}  // namespace brim
