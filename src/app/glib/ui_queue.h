// src/app/glib: the platform's interfaces on GLib, GIO and libsecret (the user-interface queue, the
// system opener, the secret store).
//
// The one way back to the user-interface thread: tasks posted from any thread run on the thread
// that runs the GLib main context, one at a time, in the order they were posted.
//
// Replies and front-end events both go through it, so an event that a command sends before its
// reply reaches the front-end first. Posting never runs a task inline, even on the
// user-interface thread itself.
#pragma once

#include <functional>
#include <memory>

typedef struct _GMainContext GMainContext;

namespace brim {

class UiQueue {
 public:
  using Task = std::move_only_function<void()>;

  // Tasks run on `context` (the global default context when null).
  explicit UiQueue(GMainContext* context = nullptr);
  ~UiQueue();
  UiQueue(const UiQueue&) = delete;
  UiQueue& operator=(const UiQueue&) = delete;

  // Any thread. Tasks still queued when the queue is destroyed are dropped unrun.
  void post(Task task);

  struct State;  // shared with the idle source that drains it

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brim
