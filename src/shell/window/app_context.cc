/*
 * Builds the compiled-in application context and checks the embedded front-end, either on the
 * calling thread or on a thread with an 8 MiB stack that the caller joins. The thread writes its
 * result into a StartupJob on the caller's stack, which stays alive because the caller waits in
 * pthread_join before reading it.
 */
#include "shell/window/app_context.h"

#include <fmt/format.h>
#include <pthread.h>

#include <cstring>

#include "brimvellion_version.h"
#include "common/error.h"
#include "platform/folders.h"

namespace brim::shell {

namespace {

constexpr std::size_t kStartupStackBytes = 8 * 1024 * 1024;

struct StartupJob {
  // Starts as a failure, so a job whose thread never assigned a result still reads as one.
  MsgResult<AppContext> result = std::unexpected(std::string("the start-up thread did not run"));
};

void* build_context(void* data) {
  // The OS keeps 15 bytes of a thread's name.
  pthread_setname_np(pthread_self(), "app-context");
  static_cast<StartupJob*>(data)->result = application_context();
  return nullptr;
}

}  // namespace

MsgResult<AppContext> application_context() {
  AppContext context;
  context.version = std::string(kBrimvellionVersion);
  context.identifier = platform::kAppIdentifier;
  context.assets = front_end_files();
  // Checked before any decompression, so a missing start page is reported even when other files
  // are broken too.
  if (!find_front_end_file("/index.html")) {
    return std::unexpected(std::string("the embedded front-end has no start page /index.html"));
  }
  // Each file is decompressed only to check it. The bytes are thrown away, and the first failure
  // is returned together with its key.
  for (const auto& file : context.assets) {
    if (auto bytes = brotli_decompress(file.compressed); !bytes) {
      return std::unexpected(fmt::format("embedded file {}: {}", file.key, bytes.error()));
    }
  }
  return context;
}

MsgResult<AppContext> build_context_on_startup_thread() {
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  // When setting the stack size fails, no thread is created and that status is reported instead.
  int status = pthread_attr_setstacksize(&attributes, kStartupStackBytes);
  StartupJob job;
  pthread_t thread;
  if (status == 0) status = pthread_create(&thread, &attributes, build_context, &job);
  pthread_attr_destroy(&attributes);
  if (status != 0) {
    return std::unexpected("unable to create thread with 8MiB stack: " + os_error_text(status));
  }
  pthread_join(thread, nullptr);
  if (!job.result) {
    return std::unexpected("the generated application context failed during its creation: " +
                           job.result.error());
  }
  return std::move(job.result);
}

}  // namespace brim::shell
