// The front-end's event channel: the table of listeners and the delivery of every event to all
// of them, the page's callbacks and the native listeners alike.
//
// Owned by the shell; used on the user-interface thread only (events from other threads reach
// it through the application handle's queue).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace brim::shell {

class EventHub {
 public:
  // Called with the payload's JSON text.
  using NativeListener = std::function<void(std::string_view payload_json)>;
  // Runs a script in the page of the window "main".
  using PageSink = std::function<void(std::string script)>;

  explicit EventHub(PageSink page_sink) : page_sink_(std::move(page_sink)) {}

  // A native listener for `event` from any source; answers its id.
  std::uint64_t listen(std::string event, NativeListener listener);
  void unlisten(std::uint64_t id);

  // The page whose bridge token is `page` listens to `event` with its callback `handler`.
  void listen_page(std::string page, std::string event, std::uint64_t handler);
  void unlisten_page(std::string_view page, std::string_view event, std::uint64_t handler);
  // A new document replaced the page: the callbacks of the old one are gone.
  void forget_page_listeners();

  // Sends `event` to every listener of it. A payload that is not JSON text is dropped, as is the
  // event for the page when no callback listens. Event names are checked by the callers.
  void emit(std::string_view event, std::string_view payload_json);

  std::size_t page_listener_count() const { return page_listeners_.size(); }

 private:
  struct PageListener {
    std::string page;
    std::string event;
    std::uint64_t handler;
  };
  struct Native {
    std::string event;
    std::shared_ptr<NativeListener> listener;
  };

  PageSink page_sink_;
  std::vector<PageListener> page_listeners_;
  std::map<std::uint64_t, Native> native_;
  std::uint64_t next_native_id_ = 1;
};

}  // namespace brim::shell
