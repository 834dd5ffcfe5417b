/*
 * Picks deep links out of a launch's arguments, and sign-in links out of a JSON event payload.
 * Both pass through the URL serialiser, so the tests compare serialised forms rather than the raw
 * text.
 */
#include "shell/window/deep_links.h"

#include <algorithm>

#include "common/json_reader.h"
#include "common/url.h"

namespace brim::shell {

std::optional<std::string> deep_link_in_arguments(std::span<const std::string> arguments,
                                                  std::span<const std::string> schemes) {
  if (arguments.size() != 2) return std::nullopt;
  auto link = serialize_non_special_url(arguments[1]);
  if (!link) return std::nullopt;
  // The scheme is the text before the first colon of the serialised link, and it must equal one of
  // `schemes` exactly.
  const std::string_view scheme = std::string_view(*link).substr(0, link->find(':'));
  if (std::find(schemes.begin(), schemes.end(), scheme) == schemes.end()) return std::nullopt;
  return link;
}

bool is_auth_callback_link(std::string_view link) { return link.starts_with(kAuthCallbackPrefix); }

std::vector<std::string> auth_callback_links(std::string_view payload_json) {
  std::vector<std::string> texts;
  auto read =
      json::read_document<bool>(payload_json, [&](json::Reader& reader) -> json::JResult<bool> {
        auto done =
            reader.read_sequence("a sequence", [&](json::Reader& element) -> json::JResult<void> {
              auto text = element.read_string();
              if (!text) return std::unexpected(text.error());
              texts.push_back(std::move(*text));
              return {};
            });
        if (!done) return std::unexpected(done.error());
        return true;
      });
  // A payload that is not a JSON array of strings gives no links at all.
  if (!read) return {};
  std::vector<std::string> links;
  for (const auto& text : texts) {
    // One text that does not parse as a URL throws away the whole list, including links already
    // found.
    if (!parses_as_url(text)) return {};
    // Special schemes (https and the like) are never sign-in links.
    auto serialised = serialize_non_special_url(text);
    if (serialised && is_auth_callback_link(*serialised)) links.push_back(std::move(*serialised));
  }
  return links;
}

}  // namespace brim::shell
