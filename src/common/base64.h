// Standard base64 (RFC 4648, alphabet "A-Z a-z 0-9 + /", "=" padding) in both directions.
//
// The decoder is strict, because the text comes from outside and a lenient reading could take
// two different texts for the same bytes: it refuses an empty text, a length that is not a
// multiple of 4, any character outside the alphabet (blanks, line breaks and the URL-safe "-"
// and "_" included), "=" anywhere but as the last one or two characters (a last group "x=y="
// or "xy=z" fails), and padding bits that are not zero (so "QR==" fails where "QQ==" decodes).
#pragma once

#include <string>
#include <string_view>

#include "common/error.h"

namespace brim {

// Always padded; the empty input gives the empty text.
std::string base64_encode(std::string_view bytes);

// The decoded bytes, or a short English description of the first flaw.
MsgResult<std::string> base64_decode(std::string_view text);

}  // namespace brim
