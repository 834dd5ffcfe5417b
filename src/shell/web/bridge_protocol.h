// The messages between the bridge script in the page and the native side.
//
// The page posts one JSON object text per call on the script-message channel "brimvellion", an
// envelope whose body is a JSON text of its own:
//   {"kind": K, "page": P, "call": N, "body": B}
// with B, by kind:
//   "invoke":   {"cmd": name, "args": value}
//   "listen":   {"event": name, "handler": H}
//   "unlisten": {"event": name, "handler": H}
//   "emit":     {"event": name, "payload": value}
// P is a random text the script picks when it starts in a document; N numbers the page's calls,
// H its listener callbacks. The native side answers every call once with a reply script and
// delivers events with an event script, both carrying P, so a document never takes a reply or
// an event meant for the one before it. The envelope holds only texts the script makes itself,
// so a body the native side refuses (half a surrogate pair, nesting too deep) is still answered.
//
// Values reach the scripts as JSON expressions, never inside a quoted string: a title or path
// in a payload can only ever be data.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "commands/invocation.h"
#include "common/error.h"

namespace brim::shell {

inline constexpr std::string_view kMessageChannel = "brimvellion";

struct PageMessage {
  enum class Kind { kInvoke, kListen, kUnlisten, kEmit };
  Kind kind = Kind::kInvoke;
  std::string page;
  std::uint64_t call = 0;
  std::string cmd;                                 // invoke
  nlohmann::json args = nlohmann::json::object();  // invoke (an object when left out)
  std::string event;                               // listen, unlisten, emit
  std::uint64_t handler = 0;                       // listen, unlisten
  nlohmann::json payload;                          // emit (null when left out)
};

struct PageEnvelope {
  std::string kind;
  std::string page;
  std::uint64_t call = 0;
  std::string body;
};

// Reads one envelope. Fails with a description when the text is not one; the page then gets no
// answer (it is not our script talking).
MsgResult<PageEnvelope> read_page_envelope(std::string_view text);

// Reads the call an envelope carries. Fails with the text the call is rejected with:
// "Malformed command line: " and the JSON reader's message for a body it refuses, or a
// description of what is missing.
MsgResult<PageMessage> read_page_message(const PageEnvelope& envelope);

// Both scripts run in the bridge's script world, where the channel half keeps
// window.__brimvellionIpc and hands them on to the page's half.
//
// In the document whose token is P only, window.__brimvellionIpc.reply(N, ok, value): resolves
// the call with the reply's JSON, or rejects it with its text. A resolved reply whose text is not
// JSON is turned into a rejection.
std::string reply_script(std::string_view page, std::uint64_t call, const commands::Reply& reply);

// In the document whose token is P only, window.__brimvellionIpc.event([H...], name, payload):
// calls each listed callback with {event, payload}. `payload_json` must be JSON text (the hub
// checks it).
std::string event_script(std::string_view page, std::span<const std::uint64_t> handlers,
                         std::string_view event, std::string_view payload_json);

}  // namespace brim::shell
