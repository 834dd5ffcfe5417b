// The desktop's opener through GIO: links go to the default handler for their scheme, and a
// file is shown in the file manager through the org.freedesktop.FileManager1 D-Bus service, or
// by opening its folder when no file manager offers that service.
#pragma once

#include "platform/opener.h"

namespace brim {

class SystemOpener : public platform::Opener {
 public:
  MsgResult<void> open_url(std::string_view url) override;
  MsgResult<void> reveal_item(const std::filesystem::path& path) override;
};

}  // namespace brim
