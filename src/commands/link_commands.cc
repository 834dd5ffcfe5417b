/*
 * Checks and carries out the desktop requests of the front-end. browser_link_refusal and
 * revealable_path examine the argument before the application's opener is called. open_auth_url
 * and reveal_in_folder put one fixed prefix before both their own refusals and the opener's
 * failure text. system_https_proxy answers whatever proxy_from_environment finds, as a JSON string
 * or null.
 */
#include "commands/link_commands.h"

#include <fmt/format.h>

#include <cstdlib>
#include <filesystem>

#include "common/utf8.h"
#include "platform/file_info.h"
#include "storage/project.h"

namespace brim::commands {

namespace fs = std::filesystem;

std::optional<std::string> browser_link_refusal(std::string_view url) {
  std::string_view rest;
  if (starts_with_ascii_ci(url, "https://")) {
    rest = url.substr(8);
  } else if (starts_with_ascii_ci(url, "http://")) {
    rest = url.substr(7);
  } else {
    return std::string("only http and https links can be opened");
  }
  // The whole link is scanned, scheme included: space, every byte below it and DEL are refused,
  // while bytes from 0x80 up pass.
  for (char ch : url) {
    const auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) {
      return std::string("the link contains white space or control characters");
    }
  }
  // The authority ends at the first '/', '?' or '#'. With none of them, find gives npos and substr
  // keeps all of `rest`.
  const std::size_t host_end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, host_end);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  if (authority.empty() || authority.front() == ':') {
    return std::string("the link names no host");
  }
  return std::nullopt;
}

std::optional<std::string> proxy_from_environment() {
  // Uppercase names come before lowercase, and HTTPS before HTTP. A set value that is not valid
  // UTF-8 or is blank is skipped, and the search goes on to the next name.
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy"}) {
    const char* value = std::getenv(name);
    if (!value) continue;
    const std::string_view text(value);
    if (!is_valid_utf8(text) || is_blank_text(text)) continue;
    return std::string(text);
  }
  return std::nullopt;
}

Outcome open_auth_url(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string url, args.text("url"));
  if (auto refusal = browser_link_refusal(url)) {
    return reject(fmt::format("Could not open browser: {}", *refusal));
  }
  if (auto opened = env.app->opener().open_url(url); !opened) {
    return reject(fmt::format("Could not open browser: {}", opened.error()));
  }
  return std::string(kNullJson);
}

MsgResult<fs::path> revealable_path(std::string_view path) {
  const fs::path entry(path);
  // A relative path is refused before the file system is touched.
  if (!entry.is_absolute()) {
    return std::unexpected(std::string("Could not reveal item: the path must be absolute"));
  }
  // The entry must exist; the file manager is shown the canonical path.
  auto canonical = platform::canonical_path(entry);
  // canonical_path fails when the entry does not exist, among other cases; the operating-system
  // error text follows the prefix.
  if (!canonical) {
    return std::unexpected(
        fmt::format("Could not reveal item: {}", os_error_text(canonical.error())));
  }
  return std::move(*canonical);
}

Outcome reveal_in_folder(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string path, args.text("path"));
  auto canonical = revealable_path(path);
  if (!canonical) return reject(std::move(canonical).error());
  if (auto shown = env.app->opener().reveal_item(*canonical); !shown) {
    return reject(fmt::format("Could not reveal item: {}", shown.error()));
  }
  return std::string(kNullJson);
}

Outcome system_https_proxy(const CommandEnv&, const ArgReader&) {
  // The value is quoted as a JSON string exactly as found, untrimmed.
  if (auto proxy = proxy_from_environment()) return json_string(*proxy);
  return std::string(kNullJson);
}

}  // namespace brim::commands
