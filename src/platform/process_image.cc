#include "platform/process_image.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "common/fatal.h"

namespace brim::platform {

std::expected<std::filesystem::path, int> current_executable_path() {
  std::string buffer(PATH_MAX, '\0');
  const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (length < 0) return std::unexpected(errno);
  if (static_cast<std::size_t>(length) >= buffer.size()) return std::unexpected(ENAMETOOLONG);
  buffer.resize(static_cast<std::size_t>(length));
  return std::filesystem::path(buffer);
}

void exec_fresh_image(const std::filesystem::path& executable,
                      const std::vector<std::string>& arguments) {
  // Everything is built before the descriptors go, so nothing below needs the heap.
  const std::string program = executable.string();
  std::vector<std::string> storage = arguments;
  if (storage.empty()) storage.push_back(program);
  std::vector<char*> argv;
  for (auto& argument : storage) argv.push_back(argument.data());
  argv.push_back(nullptr);

  std::fflush(stdout);
  std::fflush(stderr);
  // The new image inherits no window-system connection, bus connection, lock or socket of this
  // one, whether or not it was opened close-on-exec.
  ::close_range(3, ~0U, 0);
  ::execv(program.c_str(), argv.data());
  const int error = errno;
  std::fprintf(stderr, "could not restart %s: %s\n", program.c_str(), os_error_text(error).c_str());
  flush_and_exit(kFatalExitStatus);
}

}  // namespace brim::platform
