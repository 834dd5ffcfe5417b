/*
 * Implements ArgReader's typed accessors by passing each one through lookup and the required or
 * optional templates with the arg_values readers. Every failure is wrapped in the invalid-args
 * text that names the key and the command.
 */
#include "commands/args.h"

#include <fmt/format.h>

#include "commands/arg_values.h"

namespace brim::commands {

std::string invalid_args_text(std::string_view command, std::string_view key,
                              std::string_view failure) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, failure);
}

MsgResult<const nlohmann::json*> ArgReader::lookup(std::string_view key) const {
  // A bytes payload fails for every key, optional ones included, before any value is looked at.
  if (std::holds_alternative<RawBytes>(payload_)) {
    return std::unexpected(invalid_args_text(
        command_, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    command_, key)));
  }
  const auto& object = std::get<nlohmann::json>(payload_);
  // A JSON payload that is not an object has no keys: required kinds then report the key as
  // missing, and optional kinds give none.
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  if (it == object.end()) return nullptr;
  // Points into the borrowed payload, so it is valid only as long as that payload is.
  return &*it;
}

std::string ArgReader::missing(std::string_view key) const {
  // For command open_project and key path this gives "invalid args `path` for command
  // `open_project`: command open_project missing required key path".
  return invalid_args_text(command_, key,
                           fmt::format("command {} missing required key {}", command_, key));
}

std::string ArgReader::invalid(std::string_view key, std::string_view failure) const {
  return invalid_args_text(command_, key, failure);
}

MsgResult<std::string> ArgReader::text(std::string_view key) const {
  return required<std::string>(key, read_text);
}

MsgResult<std::optional<std::string>> ArgReader::optional_text(std::string_view key) const {
  return optional<std::string>(key, read_text);
}

MsgResult<double> ArgReader::number(std::string_view key) const {
  return required<double>(key, read_double);
}

MsgResult<std::optional<double>> ArgReader::optional_number(std::string_view key) const {
  return optional<double>(key, read_double);
}

MsgResult<bool> ArgReader::boolean(std::string_view key) const {
  return required<bool>(key, read_boolean);
}

MsgResult<std::vector<std::string>> ArgReader::text_list(std::string_view key) const {
  return required<std::vector<std::string>>(key, read_text_list);
}

MsgResult<nlohmann::json> ArgReader::value(std::string_view key) const {
  // Identity conversion: a present null comes back as null; only an absent key fails.
  return required<nlohmann::json>(
      key, [](const nlohmann::json& v) -> MsgResult<nlohmann::json> { return v; });
}

}  // namespace brim::commands
