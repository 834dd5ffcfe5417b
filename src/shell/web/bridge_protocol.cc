/*
 * Parses the page's messages in two steps and builds the scripts that answer them.
 * read_page_envelope checks the outer object and its four members; read_page_message then parses
 * the body text on its own and picks the fields its kind needs. reply_script and event_script both
 * start from guarded_call, which tests the document's token, and then append their arguments as
 * JSON expressions.
 */
#include "shell/web/bridge_protocol.h"

#include "common/json_reader.h"
#include "common/json_writer.h"

namespace brim::shell {

namespace {

// A missing member and one of another type fail alike, with the key in the text, e.g. "\"cmd\"
// must be a string".
MsgResult<std::string> string_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_string()) {
    return std::unexpected(std::string("\"") + key + "\" must be a string");
  }
  return it->get<std::string>();
}

// Fails unless the value is held as an unsigned integer, so negative and fractional numbers are
// refused.
MsgResult<std::uint64_t> count_member(const nlohmann::json& message, const char* key) {
  const auto it = message.find(key);
  if (it == message.end() || !it->is_number_unsigned()) {
    return std::unexpected(std::string("\"") + key + "\" must be a whole number");
  }
  return it->get<std::uint64_t>();
}

}  // namespace

MsgResult<PageEnvelope> read_page_envelope(std::string_view text) {
  auto parsed = json::read_document<nlohmann::json>(
      text, [](json::Reader& reader) { return reader.read_value(); });
  if (!parsed) return std::unexpected(parsed.error().to_string());
  const nlohmann::json& message = *parsed;
  if (!message.is_object()) return std::unexpected(std::string("a message is a JSON object"));
  PageEnvelope out;
  // Members are checked in this order, and the first one missing or mistyped ends the read with
  // its message.
  ASSIGN_OR_RETURN(out.kind, string_member(message, "kind"));
  ASSIGN_OR_RETURN(out.page, string_member(message, "page"));
  ASSIGN_OR_RETURN(out.call, count_member(message, "call"));
  ASSIGN_OR_RETURN(out.body, string_member(message, "body"));
  return out;
}

MsgResult<PageMessage> read_page_message(const PageEnvelope& envelope) {
  auto parsed = json::read_document<nlohmann::json>(
      envelope.body, [](json::Reader& reader) { return reader.read_value(); });
  if (!parsed) return std::unexpected("Malformed command line: " + parsed.error().to_string());
  const nlohmann::json& body = *parsed;
  if (!body.is_object()) {
    return std::unexpected(std::string("Malformed command line: expected a JSON object"));
  }

  PageMessage out;
  out.page = envelope.page;
  out.call = envelope.call;
  const std::string& kind = envelope.kind;
  if (kind == "invoke") {
    out.kind = PageMessage::Kind::kInvoke;
    ASSIGN_OR_RETURN(out.cmd, string_member(body, "cmd"));
    // Without "args" the default empty object stays; any JSON value given, even null or an array,
    // replaces it.
    if (const auto args = body.find("args"); args != body.end()) out.args = *args;
  } else if (kind == "listen" || kind == "unlisten") {
    out.kind = kind == "listen" ? PageMessage::Kind::kListen : PageMessage::Kind::kUnlisten;
    ASSIGN_OR_RETURN(out.event, string_member(body, "event"));
    ASSIGN_OR_RETURN(out.handler, count_member(body, "handler"));
  } else if (kind == "emit") {
    out.kind = PageMessage::Kind::kEmit;
    ASSIGN_OR_RETURN(out.event, string_member(body, "event"));
    if (const auto payload = body.find("payload"); payload != body.end()) out.payload = *payload;
  } else {
    // The kind is checked only after the body has parsed, so a broken body is reported before an
    // unknown kind.
    return std::unexpected("unknown message kind \"" + kind + "\"");
  }
  return out;
}

namespace {

// The script runs only in the document whose token is `page`; in any other one the value is
// never even built.
std::string guarded_call(std::string_view page, std::string_view function) {
  // The token goes in as a quoted string literal, so the guard compares it as text; the call is
  // left open for the caller's arguments.
  std::string script = "if(window.__brimvellionIpc&&window.__brimvellionIpc.page===";
  json::append_quoted(script, page);
  script += ")window.__brimvellionIpc.";
  script += function;
  script += '(';
  return script;
}

}  // namespace

std::string reply_script(std::string_view page, std::uint64_t call, const commands::Reply& reply) {
  std::string script = guarded_call(page, "reply");
  script += std::to_string(call);
  // accept tests that the whole text is one JSON document; e.g. call 7 resolved with {"a":1} gives
  // ...reply(7,true,{"a":1});
  if (reply.resolved && nlohmann::json::accept(reply.text)) {
    script += ",true,";
    script += reply.text;
  } else if (reply.resolved) {
    // Only JSON may stand where a value goes: anything else would run as script.
    script += ",false,";
    json::append_quoted(script, "the reply is not valid JSON");
  } else {
    // Both rejection branches quote their text, e.g. reply(7,false,"no such command");
    script += ",false,";
    json::append_quoted(script, reply.text);
  }
  script += ");";
  return script;
}

std::string event_script(std::string_view page, std::span<const std::uint64_t> handlers,
                         std::string_view event, std::string_view payload_json) {
  std::string script = guarded_call(page, "event");
  script += '[';
  // Handler ids go comma-separated inside brackets, so handlers 3 and 5 give
  // event([3,5],"name",payload);
  for (std::size_t i = 0; i < handlers.size(); ++i) {
    if (i > 0) script += ',';
    script += std::to_string(handlers[i]);
  }
  script += "],";
  json::append_quoted(script, event);
  script += ',';
  script += payload_json;
  script += ");";
  return script;
}

}  // namespace brim::shell
