/*
 * Lowers UTF-8 text for the Gallery's comparisons. Pure ASCII, and text too long for ICU's int32_t
 * counts, is lowered byte by byte. Any other text is decoded to UTF-16 (bad sequences become
 * U+FFFD), lowered by ICU in the root locale and encoded back to UTF-8. If an ICU step fails, the
 * text is passed through utf8_lossy and then lowered as ASCII only. lowercase_full uses fresh
 * buffers on each call, while Lowercaser keeps its three buffers so repeated calls reuse their
 * capacity.
 */
#include "desktop_core/graph/gallery_text.h"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <climits>

#include "common/utf8.h"
#include "storage/project.h"

namespace brim {

namespace {


void ascii_lower_into(std::string_view text, std::string& out) {
  out.resize(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    out[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
  }
}

// ICU counts in int32_t and lowering may grow a text; beyond this the text is lowered as ASCII
// only (nothing a graph or a query holds comes near it).
constexpr std::size_t kIcuMaxBytes = INT32_MAX / 4;

// Runs an ICU call that fills `buffer` (preflighting when it is too small). False on failure.
template <class Call>
bool fill(std::u16string& buffer, Call&& call) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = call(buffer.data(), static_cast<int32_t>(buffer.size()), &status);
  // On overflow ICU reports the length it needs. The buffer is resized to exactly that length and
  // the call is made once more, and only the second call's status decides success.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    buffer.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = call(buffer.data(), static_cast<int32_t>(buffer.size()), &status);
  }
  if (U_FAILURE(status)) return false;
  buffer.resize(static_cast<std::size_t>(length));
  return true;
}

void lower_into(std::string_view text, std::string& out, std::u16string& wide,
                std::u16string& lowered) {
  // For ASCII input, the full mapping and plain A–Z lowering give the same bytes, so ICU is
  // skipped.
  if (is_ascii(text) || text.size() > kIcuMaxBytes) {
    ascii_lower_into(text, out);
    return;
  }
  // text.size() code units always hold the decoded text, because no UTF-8 sequence is shorter in
  // bytes than its UTF-16 form in units. Growing only to the existing capacity reuses Lowercaser's
  // memory.
  wide.resize(wide.capacity() < text.size() ? text.size() : wide.capacity());
  const bool decoded = fill(wide, [&](char16_t* dest, int32_t capacity, UErrorCode* status) {
    int32_t length = 0;
    u_strFromUTF8WithSub(dest, capacity, &length, text.data(), static_cast<int32_t>(text.size()),
                         0xFFFD, nullptr, status);
    return length;
  });
  // Lowering can lengthen text; for example, "İ" is one unit but lowers to two. Eight spare units
  // cover small growth, and fill's retry covers anything larger.
  lowered.resize(lowered.capacity() < wide.size() + 8 ? wide.size() + 8 : lowered.capacity());
  const bool lowered_ok =
      decoded && fill(lowered, [&](char16_t* dest, int32_t capacity, UErrorCode* status) {
        return u_strToLower(dest, capacity, wide.data(), static_cast<int32_t>(wide.size()), "",
                            status);
      });
  if (!lowered_ok) {
    ascii_lower_into(utf8_lossy(text), out);
    return;
  }
  // A UTF-16 unit never needs more than three UTF-8 bytes, and a surrogate pair (two units) needs
  // four, so this size always fits.
  out.resize(lowered.size() * 3);
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &length, lowered.data(),
              static_cast<int32_t>(lowered.size()), &status);
  if (U_FAILURE(status)) {
    ascii_lower_into(utf8_lossy(text), out);
    return;
  }
  out.resize(static_cast<std::size_t>(length));
}

}  // namespace

std::string lowercase_full(std::string_view text) {
  std::string out;
  std::u16string wide;
  std::u16string lowered;
  lower_into(text, out, wide, lowered);
  return out;
}

std::string_view Lowercaser::operator()(std::string_view text) {
  lower_into(text, out_, wide_, lowered_);
  return out_;
}


}  // namespace brim
