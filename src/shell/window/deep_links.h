// Deep links: links of the application's URL scheme that start it or reach it from a later
// launch, and the sign-in links among them, which the front-end receives as "auth-callback".
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brim::shell {

inline constexpr std::string_view kNewUrlEvent = "deep-link://new-url";
inline constexpr std::string_view kAuthCallbackEvent = "auth-callback";
// A link that begins with these 27 characters is a sign-in link.
inline constexpr std::string_view kAuthCallbackPrefix = "brimvellion://auth/callback";

// The deep link that an argument list carries: only a list of exactly two entries (the
// program, then one argument) counts, and the argument must read as a URL of one of
// `schemes`. Answers the URL as the URL parser serialises it.
std::optional<std::string> deep_link_in_arguments(std::span<const std::string> arguments,
                                                  std::span<const std::string> schemes);

// True when `link` has at least 27 characters and begins with "brimvellion://auth/callback"
// (byte for byte: a plain prefix test).
bool is_auth_callback_link(std::string_view link);

// What `forward_auth_callback` emits for the payload of "deep-link://new-url": the payload must
// be a JSON array of texts that all read as URLs (only white space after it), else nothing at
// all; of their serialised forms, the sign-in links, in array order.
std::vector<std::string> auth_callback_links(std::string_view payload_json);

}  // namespace brim::shell
