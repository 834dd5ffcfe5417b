// The credential guard: how every authenticated call of generation obtains its access credential,
// proves it with "/v1/me" before first use, keeps a credential held across a long job on the same
// account, and answers a rejected credential with exactly one refresh and one retry.
//
// The guard keeps no state and takes no lock: the caller holds its `AccountCredential` between
// the steps of a job and hands it in; the guard replaces it in place when it adopts a newer one
// of the same user. The account provider (through the core) serialises what needs it.
//
// Threads: blocking; any worker thread.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"
#include "desktop_core/credentials/account_provider.h"
#include "desktop_core/credentials/service_api.h"
#include "platform/http.h"

namespace brim {

class DesktopCore;

// The credential a caller holds across the steps of a job.
struct AccountCredential {
  std::string user_id;
  std::string access_token;
  std::uint64_t account_epoch = 0;

  friend bool operator==(const AccountCredential&, const AccountCredential&) = default;
};

// One service call bound to its arguments, run with the given base URL and access token. It may
// run twice (the retry after a rejection), so it must be repeatable: the same idempotency key,
// path and values, input files read again.
using GuardedJsonCall =
    std::function<Result<nlohmann::json>(std::string_view base_url, std::string_view token)>;
using GuardedStreamCall =
    std::function<Result<platform::HttpStream>(std::string_view base_url, std::string_view token)>;

// The settings of the exchanges with the service: the account provider's, the defaults without
// one.
ApiSettings service_settings(DesktopCore& core);

// The pieces of the guard, over the core's base URL and account provider.

// A verified credential of the signed-in account: the cached token (or a refreshed session's),
// checked with "/v1/me", refreshed once when refused. `not_authenticated` "account operation
// requires an account credential" when nobody is signed in.
Result<AccountCredential> require_account_credential(DesktopCore& core);
// `token` checked with "/v1/me" under the provider's current epoch.
Result<AccountCredential> lookup_account(DesktopCore& core, std::string_view token);
// Keeps `credential` on the same account: adopts the provider's current credential of the same
// user, or fails with `account_mismatch` "current credential belongs to a different account".
Result<void> check_credential_account(DesktopCore& core, AccountCredential& credential);
// A refreshed, verified credential of `expected_user_id`, after `rejected_token` was refused.
Result<AccountCredential> refresh_account_credential(DesktopCore& core,
                                                     std::string_view expected_user_id,
                                                     std::string_view rejected_token);

// A guarded call answering JSON: check_credential_account, the call through the provider, and
// after `not_authenticated` one refresh and one retry (a second refusal rejects the credential).
// For a service call not listed below (the cost estimate's POST, say).
Result<nlohmann::json> guarded_json_call(DesktopCore& core, AccountCredential& credential,
                                         const GuardedJsonCall& call);
// The same for a call whose answer is streamed.
Result<platform::HttpStream> guarded_stream_call(DesktopCore& core, AccountCredential& credential,
                                                 const GuardedStreamCall& call);

// The guarded service operations.
// The image submission with its answer left open (open_image_generation).
Result<platform::HttpStream> submit_image_generation_stream(
    DesktopCore& core, AccountCredential& credential, std::string_view model,
    const nlohmann::json& request_values, std::span<const SubmissionInputFile> inputs,
    std::string_view idempotency_key);
Result<nlohmann::json> submit_video_generation(DesktopCore& core, AccountCredential& credential,
                                               const nlohmann::json& video_body,
                                               std::span<const SubmissionInputFile> inputs,
                                               std::string_view idempotency_key);
Result<nlohmann::json> authorized_get(DesktopCore& core, AccountCredential& credential,
                                      std::string_view api_path);
Result<platform::HttpStream> download_video_content(DesktopCore& core,
                                                    AccountCredential& credential,
                                                    std::string_view task_id);

}  // namespace brim
