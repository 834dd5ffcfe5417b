/*
 * Turns a generation's stored values into the fields a video request sends: whole seconds from
 * "duration", and a "WxH" size that is either taken as given or derived from a resolution name and
 * a "W:H" aspect. Both readers return none when their inputs are absent and a message only when a
 * value is present but unusable. check_video_request_sendable turns those messages into
 * invalid_request. build_video_request_values turns the same ones into recovery_failed when a
 * stored edge is rebuilt, and adds the model and the prompt.
 */
#include "desktop_core/generation/video_values.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string_view>

#include "common/utf8.h"
#include "desktop_core/generation/generation_codes.h"
#include "platform/http.h"

namespace brim {
namespace {

// The result for floats at or above 2^64, and the upper limit that a derived long side is checked
// against.
constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();

// Decimal digits with at most one leading "+", fitting in 64 bits: read as a Content-Length is.
std::optional<std::uint64_t> read_plus_digits(std::string_view text) {
  return platform::parse_content_length(text);
}

// Booleans, strings and null fall through to none. A float counts only when it has no fraction:
// 5.0 gives 5, while 5.5, 0.0, NaN and infinity give none.
std::optional<std::uint64_t> whole_positive_number(const nlohmann::json& value) {
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<std::uint64_t>();
    if (unsigned_value == 0) return std::nullopt;
    return unsigned_value;
  }
  if (value.is_number_integer()) {
    const auto signed_value = value.get<std::int64_t>();
    if (signed_value <= 0) return std::nullopt;
    return static_cast<std::uint64_t>(signed_value);
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || number <= 0 || std::trunc(number) != number) return std::nullopt;
    // A double this large cannot be cast to 64 bits, so it is clamped instead. For example, 1e20
    // gives 18446744073709551615.
    if (number >= 18446744073709551616.0) return kU64Max;
    return static_cast<std::uint64_t>(number);
  }
  return std::nullopt;
}

std::optional<std::uint64_t> resolution_short_side(std::string_view resolution) {
  // Trims the text and folds only ASCII letters, so " 1080P " matches "1080p".
  std::string key(trim_unicode_whitespace(resolution));
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (key == "480p") return 480;
  if (key == "720p") return 720;
  if (key == "1080p") return 1080;
  if (key == "2k") return 1440;
  if (key == "4k") return 2160;
  return std::nullopt;
}

const nlohmann::json* values_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

MsgResult<std::optional<std::string>> video_request_seconds(const nlohmann::json& values) {
  // A non-object values document is treated like one without "duration": no seconds are sent, and
  // there is no error.
  const nlohmann::json* duration = values.is_object() ? values_member(values, "duration") : nullptr;
  if (!duration) return std::nullopt;
  std::optional<std::uint64_t> seconds;
  if (duration->is_string()) {
    seconds = read_plus_digits(duration->get_ref<const std::string&>());
    // The optional compares equal to 0 only when it holds 0, so "+0" and "000" become invalid
    // here, while an unparsable text is already empty.
    if (seconds == 0u) seconds.reset();
  } else {
    seconds = whole_positive_number(*duration);
  }
  if (!seconds) return std::unexpected(std::string(kVideoDurationInvalid));
  // The text is re-rendered from the number, so "+05" is sent as "5".
  return std::to_string(*seconds);
}

MsgResult<std::optional<std::string>> video_request_size(const nlohmann::json& values) {
  if (!values.is_object()) return std::nullopt;
  // A text "size" wins over resolution and aspect and is passed through even when empty or
  // malformed.
  if (const nlohmann::json* size = values_member(values, "size"); size && size->is_string()) {
    return size->get<std::string>();
  }
  const nlohmann::json* resolution = values_member(values, "resolution");
  if (!resolution || !resolution->is_string()) return std::nullopt;
  const nlohmann::json* aspect = values_member(values, "aspect");
  // "aspect_ratio" is consulted only when "aspect" is missing entirely. An "aspect" that is
  // present but not a text gives none, with no fallback.
  if (!aspect) aspect = values_member(values, "aspect_ratio");
  if (!aspect || !aspect->is_string()) return std::nullopt;
  const std::optional<std::uint64_t> short_side =
      resolution_short_side(resolution->get_ref<const std::string&>());
  // An unknown resolution name gives none before the aspect is parsed, so an unusable aspect is
  // reported only when the resolution is recognised.
  if (!short_side) return std::nullopt;

  const std::string_view ratio = aspect->get_ref<const std::string&>();
  const std::size_t colon = ratio.find(':');
  std::optional<std::uint64_t> w;
  std::optional<std::uint64_t> h;
  if (colon != std::string_view::npos) {
    w = read_plus_digits(ratio.substr(0, colon));
    h = read_plus_digits(ratio.substr(colon + 1));
  }
  // Without a colon, or with either part empty, signed, zero or too long, the aspect is invalid.
  // For example, "16:9:1" fails because "9:1" is not digits.
  if (!w || !h || *w == 0 || *h == 0) return std::unexpected(std::string(kVideoAspectInvalid));

  // Worked in 128 bits: a ratio whose long side does not fit in 64 is refused, not wrapped.
  __extension__ using Wide = unsigned __int128;
  const std::uint64_t low = std::min(*w, *h);
  const std::uint64_t high = std::max(*w, *h);
  // The long side is rounded half up by adding half the divisor. For 720p at 16:9, (720·16 + 4) /
  // 9 = 1280. For 480p at 16:9, 7684 / 9 = 853.
  Wide long_side = (Wide{*short_side} * high + low / 2) / low;
  // An odd long side is raised to the next even number, so 853 becomes 854 and 480p at 16:9 gives
  // "854x480".
  if (long_side % 2 == 1) long_side += 1;
  if (long_side > Wide{kU64Max}) return std::unexpected(std::string(kVideoAspectInvalid));
  const std::string long_text = std::to_string(static_cast<std::uint64_t>(long_side));
  const std::string short_text = std::to_string(*short_side);
  // The orientation follows the aspect. 1080p at 9:16 gives (17280 + 4) / 9 = 1920 as the long
  // side, sent as "1080x1920".
  return *w >= *h ? long_text + "x" + short_text : short_text + "x" + long_text;
}

// Only the error sides matter here: absent duration or size is sendable.
Result<void> check_video_request_sendable(const nlohmann::json& values) {
  if (auto seconds = video_request_seconds(values); !seconds) {
    return std::unexpected(invalid_request(std::move(seconds).error()));
  }
  if (auto size = video_request_size(values); !size) {
    return std::unexpected(invalid_request(std::move(size).error()));
  }
  return {};
}

Result<nlohmann::json> build_video_request_values(const AssetEdge& edge) {
  if (!edge.model || edge.model->empty()) {
    return std::unexpected(recovery_failed_error("video generation omitted model"));
  }
  // The prompt and values are read from this local copy of the parameters.
  const nlohmann::json params = edge.params.value();
  const nlohmann::json* values = params.is_object() ? values_member(params, "values") : nullptr;
  if (!values || !values->is_object()) {
    return std::unexpected(recovery_failed_error("generation values are invalid"));
  }
  const nlohmann::json* prompt = values_member(*values, "prompt");
  if (!prompt || !prompt->is_string() ||
      trim_unicode_whitespace(prompt->get_ref<const std::string&>()).empty()) {
    return std::unexpected(recovery_failed_error("video generation omitted prompt"));
  }
  // The prompt is sent exactly as stored; trimming is used only to reject a blank one.
  nlohmann::json out = {{"model", *edge.model}, {"prompt", *prompt}};
  auto seconds = video_request_seconds(*values);
  // The same messages the request check reports are relabelled as recovery failures, because a
  // stored edge cannot be corrected by the caller.
  if (!seconds) return std::unexpected(recovery_failed_error(std::move(seconds).error()));
  if (*seconds) out["seconds"] = **seconds;
  auto size = video_request_size(*values);
  if (!size) return std::unexpected(recovery_failed_error(std::move(size).error()));
  if (*size) out["size"] = **size;
  return out;
}

}  // namespace brim
