// One call of a front-end command as the bridge hands it to the dispatcher: the command's name,
// its argument payload and the route of its one reply.
//
// The bridge (the web view's script-message handler, or the headless command runner) builds an
// Invocation for every call and gives it to `invoke_handler_entry`. Whoever holds the Invocation
// owes the call exactly one reply; `Responder` makes a second reply a no-op.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace brim::commands {

// The argument payload of a call: normally a JSON object, in principle any JSON value, or raw
// bytes. Object keys are held in ascending byte order, each key once.
using RawBytes = std::vector<std::uint8_t>;
using Payload = std::variant<nlohmann::json, RawBytes>;

// The one reply of a call: resolved with the JSON text of the result, or rejected with one text.
struct Reply {
  bool resolved = false;
  std::string text;  // compact JSON when resolved, the rejection text otherwise

  static Reply ok(std::string json_text) { return Reply{true, std::move(json_text)}; }
  static Reply error(std::string message) { return Reply{false, std::move(message)}; }

  friend bool operator==(const Reply&, const Reply&) = default;
};

using ReplyFn = std::move_only_function<void(Reply)>;

// The reply route of one call. Move-only; the first reply is delivered, later ones are dropped.
// May be moved to and used on any thread.
class Responder {
 public:
  Responder() = default;
  explicit Responder(ReplyFn fn) : fn_(std::move(fn)) {}
  Responder(Responder&&) noexcept = default;
  Responder& operator=(Responder&&) noexcept = default;

  void send(Reply reply) {
    if (!fn_) return;
    ReplyFn fn = std::exchange(fn_, nullptr);
    fn(std::move(reply));
  }
  void resolve(std::string json_text) { send(Reply::ok(std::move(json_text))); }
  void reject(std::string message) { send(Reply::error(std::move(message))); }

  bool pending() const { return static_cast<bool>(fn_); }

 private:
  ReplyFn fn_;
};

struct Invocation {
  std::string name;
  Payload payload = nlohmann::json::object();
  Responder responder;
};

}  // namespace brim::commands
