// The dialog plug-in: "message", "open" and "save" with the native dialogs of dialogs.h.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "commands/args.h"
#include "common/json_writer.h"
#include "common/utf8.h"
#include "platform/file_info.h"
#include "shell/plugins/dialogs.h"
#include "shell/plugins/plugins.h"
#include "shell/window/main_window.h"
#include "shell/window/shell.h"

namespace brim::shell {

namespace {

using Json = nlohmann::json;

// Absent or null gives an empty optional, a string gives its text, and any other type fails with a
// message naming the key.
MsgResult<std::optional<std::string>> optional_text_field(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return std::optional<std::string>();
  if (!found->is_string()) return std::unexpected(fmt::format("`{}` must be a string", key));
  return std::optional<std::string>(found->get<std::string>());
}

// Absent or null counts as false, and only a JSON boolean is accepted.
MsgResult<bool> flag_field(const Json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || found->is_null()) return false;
  if (!found->is_boolean()) return std::unexpected(fmt::format("`{}` must be true or false", key));
  return found->get<bool>();
}

// Absent or null gives no filters. Each item must be an object with a string `name` and an array
// of strings `extensions`, where an empty array passes. Any bad item fails the whole list with the
// one message `bad`.
MsgResult<std::vector<FileFilter>> filters_field(const Json& object) {
  std::vector<FileFilter> filters;
  auto found = object.find("filters");
  if (found == object.end() || found->is_null()) return filters;
  const std::string bad = "`filters` must be a list of {name, extensions}";
  if (!found->is_array()) return std::unexpected(bad);
  for (const auto& item : *found) {
    if (!item.is_object()) return std::unexpected(bad);
    auto name = item.find("name");
    auto extensions = item.find("extensions");
    if (name == item.end() || !name->is_string() || extensions == item.end() ||
        !extensions->is_array()) {
      return std::unexpected(bad);
    }
    FileFilter filter{name->get<std::string>(), {}};
    for (const auto& extension : *extensions) {
      if (!extension.is_string()) return std::unexpected(bad);
      filter.extensions.push_back(extension.get<std::string>());
    }
    filters.push_back(std::move(filter));
  }
  return filters;
}

// The "options" object of "open" and "save" (absent or null: all defaults).
MsgResult<FileDialogOptions> file_options(const commands::ArgReader& args, bool saving) {
  // The identity converter takes any JSON value, so the object's shape is checked below rather
  // than by the reader.
  ASSIGN_OR_RETURN(
      auto given,
      args.optional<Json>("options", [](const Json& value) -> MsgResult<Json> { return value; }));
  FileDialogOptions out;
  if (!given) return out;
  const Json& options = *given;
  // Wraps each field failure as an invalid-arguments text for this command's "options" argument.
  auto fail = [&](const std::string& failure) {
    return std::unexpected(commands::invalid_args_text(args.command(), "options", failure));
  };
  if (!options.is_object()) return fail("expected an object");
  auto title = optional_text_field(options, "title");
  if (!title) return fail(title.error());
  // A missing title becomes the empty string.
  out.title = title->value_or("");
  auto filters = filters_field(options);
  if (!filters) return fail(filters.error());
  out.filters = std::move(*filters);
  auto default_path = optional_text_field(options, "defaultPath");
  if (!default_path) return fail(default_path.error());
  out.default_path = std::move(*default_path);
  // Only "open" reads `multiple` and `directory`; for "save` they are neither read nor validated.
  if (!saving) {
    auto multiple = flag_field(options, "multiple");
    if (!multiple) return fail(multiple.error());
    auto directory = flag_field(options, "directory");
    if (!directory) return fail(directory.error());
    out.multiple = *multiple;
    out.directory = *directory;
  }
  return out;
}

MsgResult<MessageDialogOptions> message_options(const commands::ArgReader& args) {
  MessageDialogOptions out;
  // `message` is required. A missing title becomes empty.
  ASSIGN_OR_RETURN(out.message, args.text("message"));
  ASSIGN_OR_RETURN(auto title, args.optional_text("title"));
  out.title = title.value_or("");
  ASSIGN_OR_RETURN(auto kind, args.optional_text("kind"));
  // Comparing the optional with a string is false when it is empty. So an absent kind, like
  // "info", keeps the kind that `MessageDialogOptions` starts with.
  if (kind == "warning") {
    out.kind = MessageKind::kWarning;
  } else if (kind == "error") {
    out.kind = MessageKind::kError;
  } else if (kind && *kind != "info") {
    return std::unexpected(
        commands::invalid_args_text(args.command(), "kind",
                                    fmt::format("unknown variant `{}`, expected one of `info`, "
                                                "`warning`, `error`",
                                                *kind)));
  }
  ASSIGN_OR_RETURN(auto ok_label, args.optional_text("okButtonLabel"));
  // Without a label the options keep their own default.
  if (ok_label) out.ok_label = *ok_label;
  return out;
}

}  // namespace

bool DialogPlugin::handle(std::string_view command, commands::Invocation& call,
                          const PluginCaller&) {
  // Other commands are left to the caller, with the call untouched.
  if (command != "message" && command != "open" && command != "save") return false;
  const commands::ArgReader args(command, call.payload);
  // The window is gone, so the call is answered with a rejection. It still returns true because
  // the command belongs to this plug-in.
  GtkWindow* parent = shell_->main_window() ? shell_->main_window()->gtk_window() : nullptr;
  if (!parent) {
    call.responder.reject("the window is gone");
    return true;
  }
  // The responder is shared with the dialog's callback, which answers when the user is done.
  auto responder = std::make_shared<commands::Responder>(std::move(call.responder));
  if (command == "message") {
    auto options = message_options(args);
    if (!options) {
      responder->reject(std::move(options).error());
      return true;
    }
    // The callback takes no result, so every close of the message dialog resolves with JSON null.
    show_message_dialog(parent, *options, [responder] { responder->resolve("null"); });
    return true;
  }
  const bool saving = command == "save";
  auto options = file_options(args, saving);
  if (!options) {
    responder->reject(std::move(options).error());
    return true;
  }
  // Only "open" with `multiple` answers a list; "save" always answers one path.
  const bool many = !saving && options->multiple;
  auto done = [responder, many](std::vector<std::string> paths) {
    // No path chosen answers JSON null.
    if (paths.empty()) return responder->resolve("null");
    // A name that is not UTF-8 has no JSON text: the user has to choose another entry.
    for (const auto& path : paths) {
      if (!is_valid_utf8(path)) {
        return responder->reject(fmt::format("The chosen file's name is not valid UTF-8: {}",
                                             platform::display_path(path)));
      }
    }
    // Example: the paths "/a" and "/b" answer ["/a","/b"] when `many` is set. Otherwise only the
    // first path is sent, as one quoted string.
    if (many) return responder->resolve(json::to_compact(Json(paths)));
    std::string text;
    json::append_quoted(text, paths.front());
    responder->resolve(std::move(text));
  };
  if (saving) {
    // `done` is moved into the dialog, which calls it when the user is done.
    show_save_dialog(parent, *options, std::move(done));
  } else {
    show_open_dialog(parent, *options, std::move(done));
  }
  return true;
}

}  // namespace brim::shell
