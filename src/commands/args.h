// Reading a command's arguments out of its payload, by camelCase key, with the bridge's
// rejection texts.
//
// Every failure is the whole rejection of the call:
//   invalid args `{key}` for command `{command}`: {failure}
// where {failure} is "command {command} missing required key {key}", "command {command} expected
// a value for key {key} but the IPC call used a bytes payload", or the reader's description of a
// value that does not fit (arg_values.h).
//
// Required kinds reject an absent key and read null as a value (so null is refused where it does
// not fit); optional kinds give none for an absent key or null. Only a JSON object payload has
// keys: any other payload leaves every key absent.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/invocation.h"
#include "common/error.h"

namespace brim::commands {

class ArgReader {
 public:
  using Convert = std::function<MsgResult<void>(const nlohmann::json&)>;

  // Both are borrowed and must outlive the reader.
  ArgReader(std::string_view command, const Payload& payload)
      : command_(command), payload_(payload) {}

  MsgResult<std::string> text(std::string_view key) const;
  MsgResult<std::optional<std::string>> optional_text(std::string_view key) const;
  MsgResult<double> number(std::string_view key) const;
  MsgResult<std::optional<double>> optional_number(std::string_view key) const;
  MsgResult<bool> boolean(std::string_view key) const;
  MsgResult<std::vector<std::string>> text_list(std::string_view key) const;
  // Any JSON value, taken whole; null is the value null.
  MsgResult<nlohmann::json> value(std::string_view key) const;

  // A required argument of any other kind, converted by `read`.
  template <class T>
  MsgResult<T> required(std::string_view key,
                        const std::function<MsgResult<T>(const nlohmann::json&)>& read) const {
    ASSIGN_OR_RETURN(const nlohmann::json* found, lookup(key));
    if (!found) return std::unexpected(missing(key));
    auto converted = read(*found);
    if (!converted) return std::unexpected(invalid(key, converted.error()));
    return std::move(*converted);
  }

  // An optional argument of any other kind: absent or null gives none.
  template <class T>
  MsgResult<std::optional<T>> optional(
      std::string_view key, const std::function<MsgResult<T>(const nlohmann::json&)>& read) const {
    ASSIGN_OR_RETURN(const nlohmann::json* found, lookup(key));
    if (!found || found->is_null()) return std::optional<T>();
    auto converted = read(*found);
    if (!converted) return std::unexpected(invalid(key, converted.error()));
    return std::optional<T>(std::move(*converted));
  }

  std::string_view command() const { return command_; }

 private:
  // The value under `key`, nullptr when absent; fails for a bytes payload.
  MsgResult<const nlohmann::json*> lookup(std::string_view key) const;
  std::string missing(std::string_view key) const;
  std::string invalid(std::string_view key, std::string_view failure) const;

  std::string_view command_;
  const Payload& payload_;
};

// The rejection text for one argument: "invalid args `{key}` for command `{command}`: {failure}".
std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view failure);

}  // namespace brim::commands
