/*
 * Runs an HTTP server on a loopback port where every GET, POST, PUT and DELETE goes through
 * Impl::handle. read_request copies the request and its raw body, pausing there while uploads are
 * held. answer_for picks a stored idempotent answer, a scripted answer or a matching route, and
 * logs the request. send writes that answer with its delay, encoding and body fault. The log,
 * scripts, routes, state, idempotency map and hold flags share one mutex, and one condition
 * variable wakes waiters on new log entries, held uploads, released holds and shutdown.
 */
#include "support/fake_service.h"

#include <httplib.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <stdexcept>
#include <thread>

#include "support/fake_service_zip.h"

namespace brim::testing {
namespace {

// cpp-httplib parses a multipart body itself and then hands a handler no raw bytes; the fake
// logs bodies exactly as sent, so the header travels under this name through the server.
constexpr const char* kHiddenContentType = "X-Fake-Hidden-Content-Type";

// Lengths are compared first, then each byte after tolower; the cast to unsigned char keeps bytes
// above 127 from reaching tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// In zlib's window-bits convention, 15 + 16 means the largest window wrapped in a gzip header and
// trailer rather than a zlib one.
std::string gzip(std::string_view bytes) { return deflate_bytes(bytes, 15 + 16); }

// Two requests with one Idempotency-Key are the same submission when they ask for the same thing;
// the boundary of a multipart body is new on every attempt, so parts are compared, not bytes.
bool same_submission(const FakeRequest& a, const FakeRequest& b) {
  if (a.method != b.method || a.path != b.path) return false;
  // When either side parsed as multipart, both must hold equal parts, so a parsed body never
  // matches an unparsed one; when neither parsed, the raw bytes decide.
  if (a.parts || b.parts) return a.parts == b.parts;
  return a.body == b.body;
}

}  // namespace

// A linear scan that returns the earliest match, so of repeated headers only the first one counts.
std::optional<std::string> find_fake_header(const FakeHeaders& headers, std::string_view name) {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

FakeAnswer FakeAnswer::json(int status, std::string body) {
  FakeAnswer answer;
  answer.status = status;
  answer.body = std::move(body);
  return answer;
}

FakeAnswer FakeAnswer::error(int status, std::string_view code, std::string_view message) {
  nlohmann::json body = {{"error", {{"code", code}, {"message", message}}}};
  return json(status, body.dump());
}

FakeAnswer FakeAnswer::redirect(int status, std::string location) {
  FakeAnswer answer = json(status, "{}");
  answer.headers.emplace_back("Location", std::move(location));
  return answer;
}

// The two quotes take two bytes and letters fill the rest; for example, size 5 gives a quote,
// three letters and a quote.
std::string json_text_of_size(std::size_t size) {
  if (size < 2) throw std::invalid_argument("a JSON text has at least 2 bytes");
  std::string text(size, 'a');
  text.front() = '"';
  text.back() = '"';
  return text;
}

struct FakeService::Impl {
  // next indexes the answer to give and stops at the last one, which then repeats.
  struct Script {
    std::string method;
    std::string path;
    std::vector<FakeAnswer> answers;
    std::size_t next = 0;
  };
  // The pattern text is kept beside its compiled regex so set_route can find an existing route by
  // the text it was given.
  struct RouteEntry {
    std::string method;
    std::string pattern;
    std::regex regex;
    Route route;
  };
  // The request is kept so a later request with the same key can be compared with it.
  struct Stored {
    FakeRequest request;
    FakeAnswer answer;
  };

  httplib::Server server;
  std::thread listener;
  int port = 0;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  bool stopping = false;
  bool holding = false;
  // Counts requests that reached the hold since hold_uploads last reset it; wait_for_held_upload
  // waits for it to pass zero.
  std::size_t held = 0;
  std::vector<FakeRequest> log;
  std::vector<Script> scripts;
  std::vector<RouteEntry> routes;
  FakeServiceState state;
  std::map<std::string, Stored> idempotency;

  // Waits `duration` or until the fake stops; false when it stops.
  bool pause(std::chrono::milliseconds duration) {
    std::unique_lock lock(mutex);
    // wait_for with a predicate returns the predicate, true when stopping, so the negation is true
    // only when the full duration passed.
    return !changed.wait_for(lock, duration, [&] { return stopping; });
  }

  // Called on a server thread from inside the body reader; bumping held and notifying wakes
  // wait_for_held_upload, then the thread blocks until release or shutdown.
  void wait_while_held() {
    std::unique_lock lock(mutex);
    if (!holding) return;
    ++held;
    changed.notify_all();
    changed.wait(lock, [&] { return !holding || stopping; });
  }

  FakeRequest read_request(const httplib::Request& req, const httplib::ContentReader* reader) {
    FakeRequest request;
    request.method = req.method;
    // The path is cut at the first '?'; for example, "/v1/x?a=1" gives path "/v1/x" and query
    // "a=1".
    const std::size_t question = req.target.find('?');
    request.path = req.target.substr(0, question);
    if (question != std::string::npos) request.query = req.target.substr(question + 1);
    for (const auto& [name, value] : req.headers) {
      request.headers.emplace_back(iequals(name, kHiddenContentType) ? "Content-Type" : name,
                                   value);
    }
    // A request read without a body reader has nothing left to arrive, so it counts as complete.
    request.complete = true;
    if (reader) {
      bool first = true;
      const bool read = (*reader)([&](const char* data, std::size_t size) {
        request.body.append(data, size);
        if (first) {
          first = false;
          // Only the first piece triggers the hold, so a held request holds just its first bytes
          // and is held once.
          wait_while_held();
        }
        return true;
      });
      request.complete = read;
      if (std::optional<std::string> length = request.header("Content-Length")) {
        // With a Content-Length, the byte count must also equal it as text; for example, "10" with
        // 6 bytes read leaves the request incomplete.
        request.complete = read && std::to_string(request.body.size()) == *length;
      }
    }
    if (std::optional<std::string> type = request.header("Content-Type")) {
      // A body that fails to parse leaves parts empty, so same_submission falls back to the raw
      // bytes.
      if (type->starts_with("multipart/form-data"))
        request.parts = parse_multipart(*type, request.body);
    }
    return request;
  }

  // The answer for a request: a stored one for its Idempotency-Key, else the route's script,
  // else the route. Logs the request.
  FakeAnswer answer_for(FakeRequest& request) {
    const std::optional<std::string> key = request.header("Idempotency-Key");
    std::optional<FakeAnswer> answer;
    Route route;
    {
      std::lock_guard lock(mutex);
      // Incomplete requests neither replay a stored answer nor are checked against one.
      if (key && request.complete) {
        if (auto it = idempotency.find(*key); it != idempotency.end()) {
          if (same_submission(it->second.request, request)) {
            request.replayed = true;
            answer = it->second.answer;
          } else {
            // The stored entry is not replaced, so the key keeps its first answer and every
            // differing request gets this 409.
            answer = FakeAnswer::error(409, "idempotency_conflict",
                                       "Idempotency-Key was used for another request");
          }
        }
      }
      if (!answer) {
        for (Script& script : scripts) {
          if (script.method == request.method && script.path == request.path &&
              !script.answers.empty()) {
            answer = script.answers[script.next];
            // With three answers next goes 0, 1, 2, 2, so the last answer repeats.
            script.next = std::min(script.next + 1, script.answers.size() - 1);
            break;
          }
        }
      }
      if (!answer) {
        for (const RouteEntry& entry : routes) {
          if (entry.method == request.method && std::regex_match(request.path, entry.regex)) {
            // The route is copied out and run after the lock is released, so route code can take
            // the lock itself through state() or update_state().
            route = entry.route;
            break;
          }
        }
      }
    }
    if (!answer) {
      answer = route ? route(request) : FakeAnswer::error(404, "not_found", "no such route");
    }
    {
      std::lock_guard lock(mutex);
      // A refused credential, a timed-out request and a rate limit are answered before the
      // submission is looked at, so they are not the key's answer: the retry goes through.
      if (key && request.complete && !request.replayed && answer->status < 500 &&
          answer->status != 401 && answer->status != 408 && answer->status != 429 &&
          answer->body_mode == FakeAnswer::BodyMode::kWhole && !idempotency.contains(*key)) {
        // Only complete, whole-bodied answers below 500 are stored, and only for a key not seen
        // before.
        idempotency.emplace(*key, Stored{request, *answer});
      }
      // Every request is logged, including incomplete and replayed ones, before notify_all wakes
      // wait_for_requests.
      log.push_back(request);
    }
    changed.notify_all();
    return *answer;
  }

  void send(const FakeAnswer& answer, httplib::Response& res) {
    // When the fake stops during the delay, only a bare 503 is set.
    if (answer.delay.count() > 0 && !pause(answer.delay)) {
      res.status = 503;
      return;
    }
    res.status = answer.status;
    for (const auto& [name, value] : answer.headers) res.set_header(name, value);
    // The body goes into a shared pointer because the provider lambdas run after send returns and
    // must own it.
    std::shared_ptr<const std::string> body =
        answer.shared_body
            ? answer.shared_body
            : std::make_shared<std::string>(answer.gzip ? gzip(answer.body) : answer.body);
    if (answer.gzip) res.set_header("Content-Encoding", "gzip");
    // An empty body gets no provider, only its Content-Type header.
    if (body->empty()) {
      if (!answer.content_type.empty()) res.set_header("Content-Type", answer.content_type);
      return;
    }
    // A provider with a length is sent as it is; cpp-httplib would compress a plain body itself.
    const std::size_t prefix = std::min(answer.sent_before_fault, body->size());
    if (answer.chunked) {
      res.set_chunked_content_provider(
          answer.content_type, [this, body, prefix, mode = answer.body_mode](
                                   std::size_t offset, httplib::DataSink& sink) {
            // Pieces are at most 64 KiB; each call resumes at offset until end is reached.
            const std::size_t end = mode == FakeAnswer::BodyMode::kWhole ? body->size() : prefix;
            if (offset < end) {
              return sink.write(body->data() + offset, std::min<std::size_t>(end - offset, 65536));
            }
            if (mode == FakeAnswer::BodyMode::kWhole) {
              sink.done();
              return true;
            }
            if (mode == FakeAnswer::BodyMode::kStall) {
              std::unique_lock lock(mutex);
              changed.wait(lock, [&] { return stopping; });
            }
            // Returning false ends the chunked stream without its closing chunk, so the client
            // sees a cut-off body.
            return false;
          });
      return;
    }
    if (answer.close_delimited) {
      const std::size_t end =
          answer.body_mode == FakeAnswer::BodyMode::kWhole ? body->size() : prefix;
      res.set_content_provider(
          answer.content_type, [body, end](std::size_t offset, httplib::DataSink& sink) {
            if (offset < end) {
              return sink.write(body->data() + offset, std::min<std::size_t>(end - offset, 65536));
            }
            // Ending the provider with a failure closes the connection at once; done() would
            // keep it open until its idle time ran out.
            return false;
          });
      return;
    }
    switch (answer.body_mode) {
      case FakeAnswer::BodyMode::kWhole:
        // With a length, the server asks for spans by offset and length, and kWhole writes exactly
        // the span asked for.
        res.set_content_provider(
            body->size(), answer.content_type,
            [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
              return sink.write(body->data() + offset, length);
            });
        break;
      case FakeAnswer::BodyMode::kStall:
        res.set_content_provider(
            body->size(), answer.content_type,
            [this, body, prefix](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              // The whole prefix goes out in one write; the next call blocks until shutdown, and
              // the announced length is never reached.
              if (offset < prefix) return sink.write(body->data() + offset, prefix - offset);
              std::unique_lock lock(mutex);
              changed.wait(lock, [&] { return stopping; });
              return false;
            });
        break;
      case FakeAnswer::BodyMode::kTrickle:
        res.set_content_provider(
            body->size(), answer.content_type,
            [this, body, piece = std::max<std::size_t>(answer.trickle_bytes, 1),
             interval = answer.trickle_interval](std::size_t offset, std::size_t length,
                                                 httplib::DataSink& sink) {
              // Each call waits the interval first; a 40-byte body with pieces of 16 goes out as
              // 16, 16 and 8. A piece of at least 1 keeps zero from looping forever.
              if (!pause(interval)) return false;
              return sink.write(body->data() + offset, std::min(piece, length));
            });
        break;
      case FakeAnswer::BodyMode::kBreak:
        res.set_content_provider(
            body->size(), answer.content_type,
            [body, prefix](std::size_t offset, std::size_t, httplib::DataSink& sink) {
              if (offset < prefix) return sink.write(body->data() + offset, prefix - offset);
              // Content-Length announced the full size, so failing here leaves the client with a
              // short body.
              return false;
            });
        break;
    }
  }

  void handle(const httplib::Request& req, httplib::Response& res,
              const httplib::ContentReader* reader) {
    FakeRequest request = read_request(req, reader);
    // The answer is chosen before the completeness check so an incomplete request still reaches
    // the log.
    FakeAnswer answer = answer_for(request);
    if (!request.complete) {
      res.status = 400;  // nobody is left to read it
      return;
    }
    send(answer, res);
  }
};

FakeService::FakeService() : impl_(std::make_unique<Impl>()) {
  Impl& impl = *impl_;
  // Runs before routing; with the Content-Type renamed, cpp-httplib no longer sees a multipart
  // body, so the handlers get the raw bytes through the reader.
  impl.server.set_pre_routing_handler([](const httplib::Request& req, httplib::Response&) {
    // The request object is the server's own, not a constant one; only its header is renamed.
    auto& headers = const_cast<httplib::Request&>(req).headers;
    if (auto it = headers.find("Content-Type"); it != headers.end()) {
      std::string value = it->second;
      headers.erase(it);
      headers.emplace(kHiddenContentType, std::move(value));
    }
    // Unhandled lets routing go on to the catch-all handlers below.
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto without_body = [&impl](const httplib::Request& req, httplib::Response& res) {
    impl.handle(req, res, nullptr);
  };
  auto with_body = [&impl](const httplib::Request& req, httplib::Response& res,
                           const httplib::ContentReader& reader) {
    impl.handle(req, res, &reader);
  };
  // Each pattern matches every path; Impl does the real routing. GET has no reader, so its body is
  // never read.
  impl.server.Get(".*", without_body);
  impl.server.Post(".*", with_body);
  impl.server.Put(".*", with_body);
  impl.server.Delete(".*", with_body);

  impl.port = impl.server.bind_to_any_port("127.0.0.1");
  if (impl.port <= 0) throw std::runtime_error("the fake service could not listen");
  impl.listener = std::thread([&impl] { impl.server.listen_after_bind(); });
  // stop() does nothing before the server runs, so the destructor could not end it.
  for (int i = 0; i < 5000 && !impl.server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!impl.server.is_running()) {
    // Destroying a joinable std::thread during the throw would call std::terminate, so the thread
    // is detached first.
    impl.listener.detach();
    throw std::runtime_error("the fake service did not start");
  }
  install_api_routes(*this);
}

FakeService::~FakeService() {
  {
    std::lock_guard lock(impl_->mutex);
    // Clearing holding together with stopping releases held uploads, delays and stalled bodies, so
    // handler threads can end before the server stops.
    impl_->stopping = true;
    impl_->holding = false;
  }
  impl_->changed.notify_all();
  impl_->server.stop();
  impl_->listener.join();
}

int FakeService::port() const { return impl_->port; }

std::string FakeService::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeService::script(std::string method, std::string path, std::vector<FakeAnswer> answers) {
  std::lock_guard lock(impl_->mutex);
  // A replaced script starts again from its first answer and moves to the end of the list.
  std::erase_if(impl_->scripts,
                [&](const Impl::Script& s) { return s.method == method && s.path == path; });
  impl_->scripts.push_back(Impl::Script{std::move(method), std::move(path), std::move(answers)});
}

void FakeService::clear_scripts() {
  std::lock_guard lock(impl_->mutex);
  impl_->scripts.clear();
}

void FakeService::set_route(std::string method, std::string path_pattern, Route route) {
  std::lock_guard lock(impl_->mutex);
  for (Impl::RouteEntry& entry : impl_->routes) {
    // Replacing keeps the route's place in the order; only a new pattern is compiled, and a
    // pattern std::regex rejects throws before anything is added.
    if (entry.method == method && entry.pattern == path_pattern) {
      entry.route = std::move(route);
      return;
    }
  }
  std::regex regex(path_pattern);
  impl_->routes.push_back(Impl::RouteEntry{std::move(method), std::move(path_pattern),
                                           std::move(regex), std::move(route)});
}

FakeServiceState FakeService::state() const {
  std::lock_guard lock(impl_->mutex);
  // Returns a copy, so the caller reads it without the lock.
  return impl_->state;
}

void FakeService::update_state(const std::function<void(FakeServiceState&)>& change) {
  std::lock_guard lock(impl_->mutex);
  // change runs under the non-recursive lock, so it must not call the fake's other locking
  // members.
  change(impl_->state);
}

std::vector<FakeRequest> FakeService::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->log;
}

std::vector<FakeRequest> FakeService::requests_to(std::string_view path) const {
  std::vector<FakeRequest> out;
  // requests() returns a copy, so its entries can be moved out.
  for (FakeRequest& request : requests()) {
    if (request.path == path) out.push_back(std::move(request));
  }
  return out;
}

bool FakeService::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  // Counts the whole log, not requests logged after the call.
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->log.size() >= count; });
}

void FakeService::hold_uploads() {
  std::lock_guard lock(impl_->mutex);
  impl_->holding = true;
  // Resetting held makes wait_for_held_upload wait for an upload held after this call.
  impl_->held = 0;
}

void FakeService::release_uploads() {
  {
    std::lock_guard lock(impl_->mutex);
    impl_->holding = false;
  }
  // Notified after the lock is released, so the woken readers can take it at once.
  impl_->changed.notify_all();
}

bool FakeService::wait_for_held_upload(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->held > 0; });
}

}  // namespace brim::testing
