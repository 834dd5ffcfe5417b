// The judgement of a redirect before the HTTP client follows it.
#pragma once

#include <string_view>

#include "common/error.h"
#include "platform/http.h"

namespace brim::platform {

// Whether a request first sent to `from` may follow a redirect to `to` (both absolute URLs).
// Only http and https targets are followed; with kSameOrigin the target must have the scheme,
// host and port of `from`, as the URL parser reads them (so also never from https to http);
// with kHttpsOnly the target must be https (plain http only from and to a loopback host).
// A refusal says why in a message that names no URL.
MsgResult<void> check_redirect(std::string_view from, std::string_view to, RedirectScope scope);

}  // namespace brim::platform
