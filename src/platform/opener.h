// The system opener: opens a link with the default handler for its kind and shows a file-system
// entry in the file manager.
//
// An interface, so that the command interface never reaches the desktop's services directly: the
// application passes the GIO implementation, tests and the headless command runner pass one that
// records or refuses. Implementations may be called from any thread.
#pragma once

#include <filesystem>
#include <string_view>

#include "common/error.h"

namespace brim::platform {

class Opener {
 public:
  virtual ~Opener() = default;

  // Hands `url` to its default handler. Fails with the opener's description of the refusal.
  virtual MsgResult<void> open_url(std::string_view url) = 0;

  // Shows the folder that holds `path` (an existing absolute path) with the entry selected.
  virtual MsgResult<void> reveal_item(const std::filesystem::path& path) = 0;
};

}  // namespace brim::platform
