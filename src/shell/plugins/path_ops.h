// The framework's path operations for the front-end: pure functions on path texts.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace brim::shell {

// Lexically normal form: "." and ".." segments resolved, repeated and trailing slashes dropped;
// "." for an empty result.
std::string normalize_path(std::string_view path);
// Each path appended to the ones before (an absolute one starts afresh), then normalised.
std::string join_paths(std::span<const std::string> paths);
// The joined paths made absolute against `cwd`, then normalised.
std::string resolve_paths(std::span<const std::string> paths, const std::filesystem::path& cwd);
MsgResult<std::string> path_dirname(std::string_view path);
// The extension without its dot.
MsgResult<std::string> path_extname(std::string_view path);
// The last component, without `ext` when it ends with it.
MsgResult<std::string> path_basename(std::string_view path, std::optional<std::string_view> ext);
bool path_is_absolute(std::string_view path);

}  // namespace brim::shell
