// The values of a video request as the service receives them: "model", "prompt", and "seconds"
// and "size" when the request asks for them. Nothing else of a generation's values is sent.
//
// Pure functions; any thread.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "common/error.h"
#include "storage/db/graph_records.h"

namespace brim {

inline constexpr std::string_view kVideoDurationInvalid = "video duration is invalid";
inline constexpr std::string_view kVideoAspectInvalid = "video aspect ratio is invalid";

// "seconds" from the values' "duration": a whole JSON number above 0 (values from 2^64 on are
// 18446744073709551615), or a text of decimal digits with at most one leading "+" that fits in
// 64 bits and is above 0; the decimal text without sign or leading zeros. None without
// "duration". Failure: kVideoDurationInvalid.
MsgResult<std::optional<std::string>> video_request_seconds(const nlohmann::json& values);

// "size": the values' text "size" unchanged; else from "resolution" (480p, 720p, 1080p, 2k, 4k,
// trimmed, any letter case) and "aspect" (or "aspect_ratio" when "aspect" is absent) "W:H",
// the long side rounded and made even, width first. None when neither applies. Failure:
// kVideoAspectInvalid for an aspect that is not two whole numbers above 0, or whose long side
// would not fit in 64 bits.
MsgResult<std::optional<std::string>> video_request_size(const nlohmann::json& values);

// Whether values that passed the request checks can ever be sent as a video request:
// `invalid_request` with kVideoDurationInvalid or kVideoAspectInvalid when not.
Result<void> check_video_request_sendable(const nlohmann::json& values);

// The request values of a stored video generation, from the edge's model and the "values" of
// its parameters. Failures, all `recovery_failed`: "video generation omitted model", "generation
// values are invalid", "video generation omitted prompt", kVideoDurationInvalid,
// kVideoAspectInvalid.
Result<nlohmann::json> build_video_request_values(const AssetEdge& edge);

}  // namespace brim
