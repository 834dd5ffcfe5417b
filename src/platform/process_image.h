// The running program's own image: where its executable lives, and starting it afresh.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "common/error.h"

namespace brim::platform {

// The path of the running executable (/proc/self/exe). Answers errno.
std::expected<std::filesystem::path, int> current_executable_path();

// Replaces the process image with `executable`, given `arguments` (program first): stdout and
// stderr are flushed, every descriptor above 2 is closed (close_range), then execv. Never
// returns: when the exec fails, the reason goes to stderr and the process ends with 101.
[[noreturn]] void exec_fresh_image(const std::filesystem::path& executable,
                                   const std::vector<std::string>& arguments);

}  // namespace brim::platform
