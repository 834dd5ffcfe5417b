// The routes of the maker's service API, answering as the real service does for well-formed
// requests and with its error envelope otherwise.
#include <algorithm>
#include <cstring>
#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "support/fake_service.h"

namespace brim::testing {
namespace {

// Every malformed request gets a 400 with the code "invalid_request", so the routes differ only in
// the message.
FakeAnswer invalid(std::string_view message) {
  return FakeAnswer::error(400, "invalid_request", message);
}

// Returns the first part with that name, or null when no part has it; the pointer is valid only
// while `parts` lives.
const FakePart* find_part(const std::vector<FakePart>& parts, std::string_view name) {
  for (const FakePart& part : parts) {
    if (part.name == name) return &part;
  }
  return nullptr;
}

// The header must equal the value exactly, so a type with a parameter such as a charset does not
// count as JSON here.
bool is_json_request(const FakeRequest& request) {
  return request.header("Content-Type") == "application/json";
}

// The JSON body of a request, or a discarded value when it is none.
nlohmann::json json_body(const FakeRequest& request) {
  // Parsing runs with exceptions off, so bad JSON also yields a discarded value; callers then fail
  // their is_object() checks and answer 400 instead of throwing.
  if (!is_json_request(request)) return nlohmann::json::value_t::discarded;
  return nlohmann::json::parse(request.body, nullptr, false);
}

// The generation and edit routes both answer with the configured image bytes, base64-encoded, as
// the single element of "data".
FakeAnswer image_answer(const FakeServiceState& state) {
  nlohmann::json body = {{"created", 1700000000},
                         {"data", {{{"b64_json", base64_encode(state.image_bytes)}}}}};
  return FakeAnswer::json(200, body.dump());
}

// Decodes %XX escapes in either hex case; a '%' without two hex digits after it is kept, and '+'
// stays '+'. Example: "a%2Fb" gives "a/b", and "50%" stays "50%".
std::string percent_decoded(std::string_view text) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // i + 2 < size checks that both digits exist before they are read; after a decode, i skips
    // them and the loop's ++i moves past the escape.
    if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2])));
      i += 2;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

// An empty optional lets the request proceed; otherwise the caller returns this 401. The header
// must match "Bearer " plus the current token exactly, so tokens replaced by the refresh route
// stop working.
std::optional<FakeAnswer> check_bearer(const FakeRequest& request, const FakeServiceState& state) {
  if (request.header("Authorization") == "Bearer " + state.access_token) return std::nullopt;
  return FakeAnswer::error(401, "unauthorized", "access token is not valid");
}

// The session named by a token route's body {"deviceSessionId", "refreshToken"}, when it is the
// live one.
bool names_live_session(const nlohmann::json& body, const FakeServiceState& state) {
  // A cleared refresh token marks a revoked session, so nothing matches it again. A missing key
  // reads as null and never equals the stored string; a non-object or discarded body fails at
  // once.
  return body.is_object() && !state.refresh_token.empty() &&
         body.value("deviceSessionId", nlohmann::json()) == state.device_session_id &&
         body.value("refreshToken", nlohmann::json()) == state.refresh_token;
}

void install_token_routes(FakeService& fake) {
  // The check and the rotation run together inside update_state; the new state is copied out and
  // the answer is built after the callback. If rotations goes from 2 to 3, the tokens become
  // "fake-access-token-3" and "fake-refresh-token-3", and the old refresh token is refused from
  // then on.
  fake.set_route("POST", "/v1/auth/device/refresh", [&fake](const FakeRequest& request) {
    const nlohmann::json body = json_body(request);
    std::optional<FakeServiceState> rotated;
    fake.update_state([&](FakeServiceState& state) {
      if (!names_live_session(body, state)) return;
      ++state.rotations;
      state.access_token = "fake-access-token-" + std::to_string(state.rotations);
      state.refresh_token = "fake-refresh-token-" + std::to_string(state.rotations);
      rotated = state;
    });
    if (!rotated)
      return FakeAnswer::error(401, "invalid_refresh_token", "refresh token is not valid");
    nlohmann::json answer = {{"session",
                              {{"accessToken", rotated->access_token},
                               {"deviceSessionId", rotated->device_session_id},
                               {"accessExpiresAt", rotated->access_expires_at},
                               {"refreshToken", rotated->refresh_token}}},
                             {"user", {{"id", rotated->user_id}, {"email", rotated->email}}}};
    return FakeAnswer::json(200, answer.dump());
  });

  // Revoking clears only the refresh token, which makes every later refresh or revoke of this
  // session answer 401; the access token is left as it was.
  fake.set_route("POST", "/v1/auth/device/revoke", [&fake](const FakeRequest& request) {
    const nlohmann::json body = json_body(request);
    bool revoked = false;
    fake.update_state([&](FakeServiceState& state) {
      if (!names_live_session(body, state)) return;
      state.refresh_token.clear();
      revoked = true;
    });
    if (!revoked)
      return FakeAnswer::error(401, "invalid_refresh_token", "refresh token is not valid");
    return FakeAnswer::json(200, "{}");
  });
}

void install_api_routes(FakeService& fake) {
  install_token_routes(fake);
  fake.set_route("GET", "/v1/me", [&fake](const FakeRequest& request) {
    const FakeServiceState state = fake.state();
    if (auto refused = check_bearer(request, state)) return *refused;
    nlohmann::json body = {{"id", state.user_id}, {"email", state.email}};
    return FakeAnswer::json(200, body.dump());
  });

  fake.set_route("POST", "/v1/images/generations", [&fake](const FakeRequest& request) {
    const FakeServiceState state = fake.state();
    if (auto refused = check_bearer(request, state)) return *refused;
    const nlohmann::json body = json_body(request);
    // The body needs string "model" and "prompt" and "n" equal to 1; a missing "n" reads as 0 and
    // is refused.
    if (!body.is_object() || !body.contains("model") || !body["model"].is_string() ||
        !body.contains("prompt") || !body["prompt"].is_string() || body.value("n", 0) != 1) {
      return invalid("model, prompt and n = 1 are required");
    }
    return image_answer(state);
  });

  fake.set_route("POST", "/v1/images/edits", [&fake](const FakeRequest& request) {
    const FakeServiceState state = fake.state();
    if (auto refused = check_bearer(request, state)) return *refused;
    if (!request.parts) return invalid("a multipart body is required");
    // The image must come in a part named "image[]" that carries a file name; a plain field of
    // that name is refused.
    const FakePart* image = find_part(*request.parts, "image[]");
    if (!find_part(*request.parts, "model") || !find_part(*request.parts, "prompt") || !image ||
        !image->file_name) {
      return invalid("model, prompt and image[] are required");
    }
    return image_answer(state);
  });

  fake.set_route("POST", "/v1/videos", [&fake](const FakeRequest& request) {
    const FakeServiceState state = fake.state();
    if (auto refused = check_bearer(request, state)) return *refused;
    // A multipart body takes the references branch; anything else must be a JSON object with a
    // string "model".
    if (request.parts) {
      const FakePart* references = find_part(*request.parts, "references");
      if (!find_part(*request.parts, "model") || !references) {
        return invalid("model and references are required");
      }
      // "references" is a JSON array of objects whose "field" names another part of the same
      // request. Example: [{"field":"ref0"}] passes only if a part "ref0" was sent; an empty array
      // passes.
      const nlohmann::json fields = nlohmann::json::parse(references->value, nullptr, false);
      if (!fields.is_array()) return invalid("references must be a JSON array");
      for (const nlohmann::json& field : fields) {
        if (!field.is_object() || !field.contains("field") || !field["field"].is_string() ||
            !find_part(*request.parts, field["field"].get<std::string>())) {
          return invalid("a reference names no part");
        }
      }
    } else {
      const nlohmann::json body = json_body(request);
      if (!body.is_object() || !body.contains("model") || !body["model"].is_string()) {
        return invalid("model is required");
      }
    }
    nlohmann::json answer = {{"id", state.video_task_id}, {"status", "queued"}};
    return FakeAnswer::json(200, answer.dump());
  });

  fake.set_route("GET", "/v1/videos/([^/]+)/content", [&fake](const FakeRequest& request) {
    const FakeServiceState state = fake.state();
    if (auto refused = check_bearer(request, state)) return *refused;
    const std::string prefix = "/v1/videos/";
    // Drops "/v1/videos/" in front and the 8 characters of "/content" behind, so
    // "/v1/videos/task%201/content" yields "task%201", decoded to "task 1".
    const std::string segment =
        request.path.substr(prefix.size(), request.path.size() - prefix.size() - 8);
    if (percent_decoded(segment) != state.video_task_id) {
      return FakeAnswer::error(404, "not_found", "no such video task");
    }
    FakeAnswer answer;
    // When the shared buffer is set it is served; otherwise the route serves video_bytes.
    if (state.video_content) {
      answer.shared_body = state.video_content;
    } else {
      answer.body = state.video_bytes;
    }
    answer.content_type = state.video_content_type;
    return answer;
  });

  // Each poll moves on to the next status and stops at the last. With statuses {"queued",
  // "running", "completed"}, polls one to three answer those, and every later poll answers
  // "completed".
  fake.set_route("GET", "/v1/videos/([^/]+)", [&fake](const FakeRequest& request) {
    if (auto refused = check_bearer(request, fake.state())) return *refused;
    const std::string segment = percent_decoded(request.path.substr(std::strlen("/v1/videos/")));
    std::optional<nlohmann::json> body;
    // An unknown id or an empty status list leaves body empty and the poll count unchanged, giving
    // a 404.
    fake.update_state([&](FakeServiceState& state) {
      if (segment != state.video_task_id || state.video_statuses.empty()) return;
      const std::size_t index = std::min<std::size_t>(
          static_cast<std::size_t>(state.video_status_polls), state.video_statuses.size() - 1);
      ++state.video_status_polls;
      body = nlohmann::json{{"id", state.video_task_id}, {"status", state.video_statuses[index]}};
      if (state.video_error_message) {
        (*body)["error"] = {{"message", *state.video_error_message}};
      }
    });
    if (!body) return FakeAnswer::error(404, "not_found", "no such video task");
    return FakeAnswer::json(200, body->dump());
  });

  fake.set_route("GET", "/v1/usage", [&fake](const FakeRequest& request) {
    const FakeServiceState state = fake.state();
    if (auto refused = check_bearer(request, state)) return *refused;
    const std::string wanted = "taskRef=";
    // The query must begin with "taskRef=" and the whole decoded rest must equal the task id;
    // "taskRef=abc&x=1" compares "abc&x=1" and gets "[]" instead of an error.
    if (!request.query.starts_with(wanted) ||
        percent_decoded(request.query.substr(wanted.size())) != state.video_task_id) {
      return FakeAnswer::json(200, "[]");
    }
    nlohmann::json body = nlohmann::json::array({{{"taskRef", state.video_task_id},
                                                  {"billingStatus", state.usage_billing_status},
                                                  {"charged", state.usage_charged}}});
    return FakeAnswer::json(200, body.dump());
  });
}

}  // namespace brim::testing
