// The command bridge that the window injects at document start into the top frame of the
// embedded front-end's documents: window.brimvellion.{invoke, listen, emit, convertFileSrc}.
#pragma once

#include <string_view>

namespace brim::shell {

std::string_view bridge_script();

}  // namespace brim::shell
