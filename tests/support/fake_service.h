// A fake of the maker's HTTP service for tests and benchmarks, on cpp-httplib, listening on
// 127.0.0.1 on a port of its own.
//
// It answers the service's routes as the real one would (see fake_service_routes.cc) and, for
// the faults tests need, answers from a script per route: a status, body and headers, a delay
// before the status line, a body that stalls or breaks off, a gzip-coded body, one that only the
// connection's close ends. It logs every
// request with its raw body, keeps an idempotency map like the real service's, and lets a test
// hold uploads mid-body.
//
// Threads: the server answers on threads of its own; every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace brim::testing {

using FakeHeaders = std::vector<std::pair<std::string, std::string>>;

// The value of the first header called `name`, any letter case.
std::optional<std::string> find_fake_header(const FakeHeaders& headers, std::string_view name);

// One answer of the fake.
struct FakeAnswer {
  enum class BodyMode {
    kWhole,    // the whole body
    kStall,    // `sent_before_fault` bytes, then nothing until the fake stops
    kBreak,    // `sent_before_fault` bytes, then the connection is closed
    kTrickle,  // `trickle_bytes` at a time, each after `trickle_interval`; not with `chunked`
  };

  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  FakeHeaders headers;
  // Waited before the status line goes out.
  std::chrono::milliseconds delay{0};
  BodyMode body_mode = BodyMode::kWhole;
  // With kStall and kBreak: how much of the body goes out first (Content-Length announces all).
  std::size_t sent_before_fault = 0;
  // With kTrickle: the size of each piece and the wait before it.
  std::size_t trickle_bytes = 16;
  std::chrono::milliseconds trickle_interval{100};
  // The body is sent gzip-coded, with `Content-Encoding: gzip`.
  bool gzip = false;
  // The body goes out in chunks, without a Content-Length.
  bool chunked = false;
  // The body goes out without a Content-Length and not in chunks: only the connection's close
  // ends it, so with kBreak the part sent looks whole to the client. Not with `chunked`.
  bool close_delimited = false;
  // When set, sent in place of `body` without copying it (large downloads).
  std::shared_ptr<const std::string> shared_body;

  static FakeAnswer json(int status, std::string body);
  // The service's error envelope {"error": {"code": …, "message": …}}.
  static FakeAnswer error(int status, std::string_view code, std::string_view message);
  // A redirect to `location`, with an empty JSON body.
  static FakeAnswer redirect(int status, std::string location);
};

// A JSON text of exactly `size` bytes (at least 2): a string of letters.
std::string json_text_of_size(std::size_t size);

// One part of a multipart request.
struct FakePart {
  std::string name;
  std::optional<std::string> file_name;
  std::string content_type;
  std::string value;

  friend bool operator==(const FakePart&, const FakePart&) = default;
};

// Splits a multipart/form-data body by the boundary of its Content-Type; nullopt when it is not
// well formed.
std::optional<std::vector<FakePart>> parse_multipart(std::string_view content_type,
                                                     std::string_view body);

// One request as the fake received it.
struct FakeRequest {
  std::string method;
  std::string path;   // without the query
  std::string query;  // without the "?"
  FakeHeaders headers;
  std::string body;
  // The whole body arrived (as many bytes as Content-Length said).
  bool complete = false;
  // The parts of a multipart body that parses.
  std::optional<std::vector<FakePart>> parts;
  // The answer was the one stored for an earlier request with the same Idempotency-Key.
  bool replayed = false;

  std::optional<std::string> header(std::string_view name) const {
    return find_fake_header(headers, name);
  }
};

// The accounts and results the routes answer with.
struct FakeServiceState {
  std::string access_token = "fake-access-token";
  std::string user_id = "user-1";
  std::string email = "user@example.com";
  // The one device session the token routes know. A refresh that names it with its refresh
  // token rotates both tokens ("fake-access-token-{n}", "fake-refresh-token-{n}" for the n-th
  // rotation); a revoke that names it ends it (the refresh token is emptied, so every later
  // refresh is refused with 401).
  std::string device_session_id = "device-session-1";
  std::string refresh_token = "fake-refresh-token";
  std::string access_expires_at = "2030-01-01T00:00:00.000Z";
  int rotations = 0;
  // The image every image route answers with, base64 in "data[0].b64_json".
  std::string image_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + "fake image";
  std::string video_task_id = "video-task-1";
  std::string video_bytes = "fake video bytes";
  // When set, the content route sends this body in place of `video_bytes`, without copying it.
  std::shared_ptr<const std::string> video_content;
  std::string video_content_type = "video/mp4";
  // The task's status route answers these in turn, the last one again and again; every answer
  // counts in `video_status_polls`. A "failed" answer carries `video_error_message` as its
  // error's message when set (so may a "completed" one).
  std::vector<std::string> video_statuses = {"running", "completed"};
  int video_status_polls = 0;
  std::optional<std::string> video_error_message;
  // The usage route's settlement of the task: [{"taskRef", "billingStatus", "charged"}].
  std::string usage_billing_status = "settled";
  double usage_charged = 0.25;
};

class FakeService {
 public:
  // A route's own answer to a request that passed the fake's checks.
  using Route = std::function<FakeAnswer(const FakeRequest&)>;

  FakeService();
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  int port() const;
  // "http://127.0.0.1:{port}"
  std::string base_url() const;

  // Answers `method` requests for `path` with `answers` in order, the last one again and again;
  // replaces an earlier script of the route. Scripts come before the routes.
  void script(std::string method, std::string path, std::vector<FakeAnswer> answers);
  void clear_scripts();

  // Adds or replaces a route for `method` requests whose path matches `path_pattern` (a regular
  // expression over the whole path). Routes are tried in the order they were first added.
  void set_route(std::string method, std::string path_pattern, Route route);

  // The state the routes answer from; changed under the fake's lock.
  FakeServiceState state() const;
  void update_state(const std::function<void(FakeServiceState&)>& change);

  // Every request so far, in the order their bodies ended.
  std::vector<FakeRequest> requests() const;
  // The requests for one path.
  std::vector<FakeRequest> requests_to(std::string_view path) const;
  // Waits until at least `count` requests were logged; false on time-out.
  bool wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const;

  // While held, the reading of every request body stops after its first bytes until the hold is
  // released, so a test can act while an upload is under way.
  void hold_uploads();
  void release_uploads();
  // Waits until an upload is held; false on time-out.
  bool wait_for_held_upload(std::chrono::milliseconds timeout) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The routes of the maker's service API; installed by the constructor.
void install_api_routes(FakeService& fake);

// Checks `Authorization: Bearer {token}` against the state's token; the 401 answer when it fails.
std::optional<FakeAnswer> check_bearer(const FakeRequest& request, const FakeServiceState& state);

}  // namespace brim::testing
