// MIME types for the files the web view loads from the application's own schemes.
#pragma once

#include <string_view>

namespace brim::shell {

// The MIME type for a file name, chosen by its extension (case does not count);
// "application/octet-stream" when the extension is unknown.
std::string_view mime_type_for_name(std::string_view name);

}  // namespace brim::shell
