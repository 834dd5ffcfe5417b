// Version-4 UUIDs from the operating system's cryptographically secure random source.
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace brim {

// A new random UUID in lower-case hyphenated text (36 characters), or a message when the
// secure random source fails.
MsgResult<std::string> try_new_uuid_v4();

// As above; a failing random source ends the process, since no identifier may be guessable.
std::string new_uuid_v4();

// True when `text` is a UUID in hyphenated form (either letter case), the braced form or the
// 32-digit simple form, or a "urn:uuid:" URN.
bool parses_as_uuid(std::string_view text);

}  // namespace brim
