// Percent-decoding of URL components into bytes.
#pragma once

#include <string>
#include <string_view>

namespace brim::shell {

// Replaces every "%XX" (two hexadecimal digits, either case) with its byte; a "%" not followed
// by two hexadecimal digits stays as it is. The result may hold any bytes, NUL included.
std::string percent_decode(std::string_view text);

}  // namespace brim::shell
