#include "shell/web/event_hub.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>

#include "shell/web/bridge_protocol.h"

namespace brim::shell {

std::uint64_t EventHub::listen(std::string event, NativeListener listener) {
  const std::uint64_t id = next_native_id_++;
  native_.emplace(id,
                  Native{std::move(event), std::make_shared<NativeListener>(std::move(listener))});
  return id;
}

void EventHub::unlisten(std::uint64_t id) { native_.erase(id); }

void EventHub::listen_page(std::string page, std::string event, std::uint64_t handler) {
  page_listeners_.push_back({std::move(page), std::move(event), handler});
}

void EventHub::unlisten_page(std::string_view page, std::string_view event, std::uint64_t handler) {
  std::erase_if(page_listeners_, [&](const PageListener& l) {
    return l.page == page && l.event == event && l.handler == handler;
  });
}

void EventHub::forget_page_listeners() { page_listeners_.clear(); }

void EventHub::emit(std::string_view event, std::string_view payload_json) {
  if (!nlohmann::json::accept(payload_json)) return;

  // One script per document: a listener registered late by a page that has since gone carries
  // its old token, and that page's script ignores it.
  std::map<std::string, std::vector<std::uint64_t>> by_page;
  for (const auto& l : page_listeners_) {
    if (l.event == event) by_page[l.page].push_back(l.handler);
  }
  for (const auto& [page, handlers] : by_page) {
    page_sink_(event_script(page, handlers, event, payload_json));
  }

  // A native listener may emit in turn or change the table, so call a copy.
  std::vector<std::shared_ptr<NativeListener>> natives;
  for (const auto& [id, native] : native_) {
    if (native.event == event) natives.push_back(native.listener);
  }
  for (const auto& listener : natives) (*listener)(payload_json);
}

}  // namespace brim::shell
