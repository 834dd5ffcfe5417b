// A raw HTTP server on 127.0.0.1 for the faults that cpp-httplib cannot make: an endless train of
// interim "102 Processing" answers, or a final answer whose body drips a few bytes at a time.
//
// Every connection gets a thread of its own; the request is read up to the end of its headers
// and its body is ignored. The destructor ends every connection.
//
// Threads: the server answers on threads of its own; every member may be called from any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

namespace brim::testing {

class FakeTrickleServer {
 public:
  enum class Mode {
    kInterimForever,  // "HTTP/1.1 102 Processing" and a blank line, every `interval`, never more
    kDrip,            // a 200 answer of `body`, its headers at once, then `drip` bytes of the
                      // body every `interval`
  };
  struct Options {
    Mode mode = Mode::kInterimForever;
    std::chrono::milliseconds interval{100};
    std::string body = "{}";
    std::size_t drip = 2;
    std::string content_type = "application/json";
  };

  explicit FakeTrickleServer(Options options);
  ~FakeTrickleServer();
  FakeTrickleServer(const FakeTrickleServer&) = delete;
  FakeTrickleServer& operator=(const FakeTrickleServer&) = delete;

  // "http://127.0.0.1:{port}"
  std::string base_url() const;
  // How many connections were accepted.
  int connections() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brim::testing
