/*
 * Runs every authenticated service call of the desktop core through a check, retry and rejection
 * cycle built on AccountProvider. check_credential_account first brings the caller's
 * AccountCredential (user id, token, epoch) up to date. The request then runs through
 * call_with_credential or fetch_with_credential, and a not_authenticated answer leads to one
 * refresh, verified through "/v1/me" against the same user, and one retry. A second refusal drops
 * the token from the provider, which signs the account out. The submit, get and download helpers
 * at the end only bind a service request to this cycle, and the credential is passed by reference
 * so that a refreshed token stays in it.
 */
#include "desktop_core/credentials/credential_guard.h"

#include "desktop_core/graph/core.h"

namespace brim {

namespace {

CoreError not_authenticated(std::string_view message) {
  return core_error(codes::kNotAuthenticated, message);
}

// Only not_authenticated leads to a refresh; transient and unavailable errors are returned without
// a retry.
bool is_rejection(const CoreError& error) { return error.code == codes::kNotAuthenticated; }

// Dereferences without a check: each caller has tested core.account() first, either itself or
// through check_credential_account.
AccountProvider& provider_of(DesktopCore& core) { return *core.account(); }

// A core built without an account (tests, tools) has nobody signed in.
CoreError no_account() {
  return not_authenticated("account operation requires an account credential");
}

// A refused token is answered by the verification's "not_authenticated", after the provider has
// dropped it.
CoreError reject_after(DesktopCore& core, std::string_view token, CoreError refusal) {
  // A failed reject_credential answers its own error in place of the refusal; otherwise the
  // refusal is answered, whether or not the token was still the one in memory.
  if (auto rejected = provider_of(core).reject_credential(core.base_url(), token); !rejected) {
    return std::move(rejected).error();
  }
  return refusal;
}

// The member pointer picks call_with_credential or fetch_with_credential, so JSON and streamed
// requests share one retry path.
template <class T, class Call>
Result<T> run_guarded(DesktopCore& core, AccountCredential& credential, const Call& call,
                      Result<T> (AccountProvider::*run)(std::string_view, std::uint64_t,
                                                        std::string_view,
                                                        const std::function<Result<T>()>&)) {
  RETURN_IF_ERROR(check_credential_account(core, credential));
  AccountProvider& provider = provider_of(core);
  const std::string& base_url = core.base_url();
  auto attempt = [&](const AccountCredential& held) {
    const std::string token = held.access_token;
    return (provider.*run)(base_url, held.account_epoch, token,
                           [&]() { return call(base_url, token); });
  };

  Result<T> first = attempt(credential);
  // The stale-credential answer is not_authenticated too, so a credential overtaken by another
  // caller's refresh also goes to refresh_account_credential, whose refresh_credential hands back
  // the newer cached token.
  if (first || !is_rejection(first.error())) return first;

  // The refreshed token must belong to credential.user_id, so the retry never runs under another
  // account.
  ASSIGN_OR_RETURN(AccountCredential refreshed,
                   refresh_account_credential(core, credential.user_id, credential.access_token));
  // The caller's credential takes the refreshed token and epoch before the retry, and keeps them
  // even when the retry fails.
  credential = refreshed;
  Result<T> second = attempt(credential);
  // A second refusal signs out only when the refreshed token is still the one in memory.
  if (!second && is_rejection(second.error())) {
    return std::unexpected(reject_after(core, credential.access_token, std::move(second).error()));
  }
  return second;
}

}  // namespace

ApiSettings service_settings(DesktopCore& core) {
  // A core without an account falls back to default ApiSettings.
  return core.account() ? core.account()->options().api : ApiSettings{};
}

Result<AccountCredential> lookup_account(DesktopCore& core, std::string_view token) {
  if (!core.account()) return std::unexpected(no_account());
  AccountProvider& provider = provider_of(core);
  // The epoch is read before the lookup, so a session change before or during it answers stale,
  // and the returned credential carries the epoch that the token was verified under.
  const std::uint64_t epoch = provider.account_epoch();
  const std::string& base_url = core.base_url();
  const ApiSettings settings = provider.options().api;
  auto answer = provider.call_with_credential(
      base_url, epoch, token, [&]() { return api_get_json(base_url, "/v1/me", token, settings); });
  if (!answer) {
    CoreError error = std::move(answer).error();
    // These become auth_unavailable, so a caller can tell a service that did not answer from a
    // refused token.
    if (error.code == codes::kApiTransient || error.code == codes::kApiUnavailable) {
      error.code = codes::kAuthUnavailable;
    }
    return std::unexpected(std::move(error));
  }
  // Only a non-empty string id is taken; a non-object, a missing id or a non-string id is
  // auth_unavailable, not a refusal, so no refresh or sign-out follows.
  auto id = answer->is_object() ? answer->find("id") : answer->end();
  if (!answer->is_object() || id == answer->end() || !id->is_string() ||
      id->get_ref<const std::string&>().empty()) {
    return std::unexpected(core_error(codes::kAuthUnavailable, "account response omitted id"));
  }
  return AccountCredential{id->get<std::string>(), std::string(token), epoch};
}

Result<AccountCredential> require_account_credential(DesktopCore& core) {
  if (!core.account()) return std::unexpected(no_account());
  AccountProvider& provider = provider_of(core);
  // current_credential may itself refresh the device session under the write hold when no token is
  // cached.
  ASSIGN_OR_RETURN(std::optional<std::string> token, provider.current_credential(core.base_url()));
  if (!token) {
    return std::unexpected(not_authenticated("account operation requires an account credential"));
  }
  Result<AccountCredential> verified = lookup_account(core, *token);
  if (verified || !is_rejection(verified.error())) return verified;

  ASSIGN_OR_RETURN(std::optional<std::string> refreshed,
                   provider.refresh_credential(core.base_url(), *token));
  // nullopt from refresh_credential means no session is stored any longer.
  if (!refreshed) return std::unexpected(not_authenticated("account credential was rejected"));
  Result<AccountCredential> second = lookup_account(core, *refreshed);
  if (second || !is_rejection(second.error())) return second;
  // A refreshed token that is refused as well is dropped, which signs the account out.
  return std::unexpected(reject_after(core, *refreshed, std::move(second).error()));
}

Result<AccountCredential> refresh_account_credential(DesktopCore& core,
                                                     std::string_view expected_user_id,
                                                     std::string_view rejected_token) {
  if (!core.account()) return std::unexpected(no_account());
  AccountProvider& provider = provider_of(core);
  ASSIGN_OR_RETURN(std::optional<std::string> refreshed,
                   provider.refresh_credential(core.base_url(), rejected_token));
  if (!refreshed) return std::unexpected(not_authenticated("account credential was rejected"));
  Result<AccountCredential> verified = lookup_account(core, *refreshed);
  if (!verified) {
    if (!is_rejection(verified.error())) return verified;
    return std::unexpected(reject_after(core, *refreshed, std::move(verified).error()));
  }
  // A refresh that answers another user's token is refused with account_mismatch, and the
  // provider's new token is left in place.
  if (verified->user_id != expected_user_id) {
    return std::unexpected(
        core_error(codes::kAccountMismatch, "refreshed credential belongs to a different account"));
  }
  return verified;
}

Result<void> check_credential_account(DesktopCore& core, AccountCredential& credential) {
  if (!core.account()) return std::unexpected(no_account());
  ASSIGN_OR_RETURN(bool current,
                   provider_of(core).ensure_credential_current(
                       core.base_url(), credential.account_epoch, credential.access_token));
  // A credential whose epoch and token are still current passes unchanged.
  if (current) return {};
  ASSIGN_OR_RETURN(AccountCredential fresh, require_account_credential(core));
  // Otherwise the provider's current token is verified afresh and accepted only for the same user
  // id.
  if (fresh.user_id != credential.user_id) {
    return std::unexpected(
        core_error(codes::kAccountMismatch, "current credential belongs to a different account"));
  }
  // The caller's credential now holds the current token and its epoch.
  credential = std::move(fresh);
  return {};
}

Result<nlohmann::json> guarded_json_call(DesktopCore& core, AccountCredential& credential,
                                         const GuardedJsonCall& call) {
  return run_guarded<nlohmann::json>(core, credential, call,
                                     &AccountProvider::call_with_credential);
}

Result<platform::HttpStream> guarded_stream_call(DesktopCore& core, AccountCredential& credential,
                                                 const GuardedStreamCall& call) {
  return run_guarded<platform::HttpStream>(core, credential, call,
                                           &AccountProvider::fetch_with_credential);
}

Result<platform::HttpStream> submit_image_generation_stream(
    DesktopCore& core, AccountCredential& credential, std::string_view model,
    const nlohmann::json& request_values, std::span<const SubmissionInputFile> inputs,
    std::string_view idempotency_key) {
  // The settings are read once before the guarded call and serve both attempts.
  const ApiSettings settings = service_settings(core);
  return guarded_stream_call(core, credential,
                             [&](std::string_view base_url, std::string_view token) {
                               return open_image_generation(base_url, token, model, request_values,
                                                            inputs, idempotency_key, settings);
                             });
}

Result<nlohmann::json> submit_video_generation(DesktopCore& core, AccountCredential& credential,
                                               const nlohmann::json& video_body,
                                               std::span<const SubmissionInputFile> inputs,
                                               std::string_view idempotency_key) {
  const ApiSettings settings = service_settings(core);
  return guarded_json_call(core, credential,
                           [&](std::string_view base_url, std::string_view token) {
                             return request_video_generation(base_url, token, video_body, inputs,
                                                             idempotency_key, settings);
                           });
}

Result<nlohmann::json> authorized_get(DesktopCore& core, AccountCredential& credential,
                                      std::string_view api_path) {
  const ApiSettings settings = service_settings(core);
  return guarded_json_call(core, credential,
                           [&](std::string_view base_url, std::string_view token) {
                             return api_get_json(base_url, api_path, token, settings);
                           });
}

Result<platform::HttpStream> download_video_content(DesktopCore& core,
                                                    AccountCredential& credential,
                                                    std::string_view task_id) {
  const ApiSettings settings = service_settings(core);
  return guarded_stream_call(core, credential,
                             [&](std::string_view base_url, std::string_view token) {
                               return open_video_content(base_url, token, task_id, settings);
                             });
}

}  // namespace brim
