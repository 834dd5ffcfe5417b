/*
 * Lets a pending generation proceed only under the signed-in account: the job gets a credential,
 * then the edge must be owned by that account's user or, if ownerless, already carry a task
 * reference.
 */
#include "desktop_core/generation/owner.h"

#include "desktop_core/credentials/account_provider.h"
#include "desktop_core/credentials/credential_guard.h"
#include "desktop_core/generation/generation_codes.h"
#include "desktop_core/graph/core.h"

namespace brim {

Result<void> check_generation_owner(DesktopCore& core, GenerationJob& job) {
  if (job.credential) {
    RETURN_IF_ERROR(check_credential_account(core, *job.credential));
  } else {
    // Stored on the job, so a later call takes the check branch above instead of obtaining a
    // credential again.
    ASSIGN_OR_RETURN(AccountCredential credential, require_account_credential(core));
    job.credential = std::move(credential);
  }
  if (job.edge.owner_account_id) {
    if (*job.edge.owner_account_id != job.credential->user_id) {
      return std::unexpected(core_error(codes::kAccountMismatch,
                                        "pending generation belongs to a different account"));
    }
    return {};
  }
  // An ownerless edge passes only once its task exists; without a task reference it is refused.
  if (job.edge.task_ref) return {};
  return std::unexpected(core_error(codes::kRecoveryDeferred,
                                    "ownerless pending submission cannot be replayed safely"));
}

}  // namespace brim
