#include "app/glib/ui_queue.h"

#include <glib.h>

#include <deque>
#include <mutex>

namespace brim {

struct UiQueue::State {
  GMainContext* context = nullptr;
  std::mutex mutex;
  std::deque<Task> tasks;
  bool scheduled = false;  // an idle source is attached and will drain the queue
  bool closed = false;
};

namespace {

// Drains the queue in order. New tasks posted while it runs are taken in the same pass, so the
// order stays the order of posting.
gboolean drain(gpointer data) {
  auto& state = **static_cast<std::shared_ptr<UiQueue::State>*>(data);
  while (true) {
    UiQueue::Task task;
    {
      std::lock_guard lock(state.mutex);
      if (state.closed || state.tasks.empty()) {
        state.scheduled = false;
        return G_SOURCE_REMOVE;
      }
      task = std::move(state.tasks.front());
      state.tasks.pop_front();
    }
    task();
  }
}

void release(gpointer data) { delete static_cast<std::shared_ptr<UiQueue::State>*>(data); }

}  // namespace

UiQueue::UiQueue(GMainContext* context) : state_(std::make_shared<State>()) {
  state_->context = context ? g_main_context_ref(context) : nullptr;
}

UiQueue::~UiQueue() {
  std::deque<Task> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->closed = true;
    dropped.swap(state_->tasks);
  }
  if (state_->context) g_main_context_unref(state_->context);
}

void UiQueue::post(Task task) {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->closed) return;
    state_->tasks.push_back(std::move(task));
    if (state_->scheduled) return;
    state_->scheduled = true;
  }
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, drain, new std::shared_ptr<State>(state_), release);
  g_source_attach(source, state_->context);
  g_source_unref(source);
}

}  // namespace brim
