// The command bridge that the window injects at document start into the top frame of the
// embedded front-end's documents, in two halves:
//
// - `bridge_script()` runs in the page's own script world and gives the front-end
//   window.brimvellion.{invoke, listen, emit, convertFileSrc};
// - `bridge_channel_script()` runs in the script world `kBridgeWorld`, the only one where the
//   message channel exists, and posts the page's calls on it.
//
// The halves talk through events on the top document whose `detail` is a JSON text (objects do
// not cross script worlds): "brimvellion:call" ({kind, call, body}) from the page's half,
// "brimvellion:reply" ({call, ok, value}) and "brimvellion:event" ({handlers, event, payload})
// from the channel's half. The native side runs its reply and event scripts in `kBridgeWorld`.
// A frame never has the channel, whatever its origin.
#pragma once

#include <string_view>

namespace brim::shell {

// The script world of the message channel and of the bridge's channel half.
inline constexpr std::string_view kBridgeWorld = "brimvellion-bridge";

std::string_view bridge_script();
std::string_view bridge_channel_script();

}  // namespace brim::shell
