// Text rules of the Gallery: the full Unicode lowercase mapping that search texts are compared
// in, and trimming of Unicode white space.
//
// Pure functions; `Lowercaser` is a per-thread working object.
#pragma once

#include "common/utf8.h"

#include <string>
#include <string_view>

namespace brim {

// The full Unicode lowercase mapping of UTF-8 text in the root locale (ICU u_strToLower), so
// that, for example, "İ" becomes "i̇" and a final capital sigma becomes "ς". Invalid sequences
// become U+FFFD.
std::string lowercase_full(std::string_view text);

// `lowercase_full` that reuses its buffers: the answer stays valid until the next call. ASCII
// text, which is nearly all of what a graph holds, is lowered without ICU. One object per
// thread.
class Lowercaser {
 public:
  std::string_view operator()(std::string_view text);

 private:
  std::string out_;
  std::u16string wide_;
  std::u16string lowered_;
};


}  // namespace brim
