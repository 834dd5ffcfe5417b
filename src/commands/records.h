// The structured arguments of the front-end commands, read from the bridge's JSON values in their
// object form (fields by camelCase key, other keys ignored) or array form (fields by position in
// declaration order), with the reader texts of arg_values.h.
//
// Every reader is a pure function of the value; failures are texts without a path, so a missing
// `role` in the third input reads the same as at the top level.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/args.h"
#include "common/error.h"
#include "desktop_core/credentials/device_session.h"
#include "desktop_core/generation_request/generate_request.h"
#include "desktop_core/graph/gallery_search.h"
#include "desktop_core/graph/reading.h"
#include "storage/db/graph_records.h"

namespace brim::commands {

// Each record has one reader per form; a value of the other form, or of any other kind, fails
// with the invalid-type text naming the record. `read_*` takes either form.
MsgResult<CoreGenerateRequest> core_generate_request_from_map(const nlohmann::json& value);
MsgResult<CoreGenerateRequest> core_generate_request_from_array(const nlohmann::json& value);
MsgResult<CoreGenerateRequest> read_core_generate_request(const nlohmann::json& value);

MsgResult<CoreGenerateInput> core_generate_input_from_map(const nlohmann::json& value);
MsgResult<CoreGenerateInput> core_generate_input_from_array(const nlohmann::json& value);
MsgResult<CoreGenerateInput> read_core_generate_input(const nlohmann::json& value);

MsgResult<GalleryQuery> gallery_query_from_map(const nlohmann::json& value);
MsgResult<GalleryQuery> gallery_query_from_array(const nlohmann::json& value);
MsgResult<GalleryQuery> read_gallery_query_value(const nlohmann::json& value);

MsgResult<NodePosition> node_position_from_map(const nlohmann::json& value);
MsgResult<NodePosition> node_position_from_array(const nlohmann::json& value);
MsgResult<NodePosition> read_node_position_value(const nlohmann::json& value);

MsgResult<ExportItem> export_item_from_map(const nlohmann::json& value);
MsgResult<ExportItem> export_item_from_array(const nlohmann::json& value);
MsgResult<ExportItem> read_export_item_value(const nlohmann::json& value);

// The device session that the front-end hands over after the browser sign-in; seven strings,
// taken unchanged (their contents are the account installation's to judge).
MsgResult<InstalledDeviceSession> deserialize_installed_device_session(const nlohmann::json& value);
MsgResult<InstalledDeviceSession> installed_device_session_from_array(const nlohmann::json& value);
MsgResult<InstalledDeviceSession> read_installed_device_session(const nlohmann::json& value);

// The `request` argument of the generation commands.
MsgResult<CoreGenerateRequest> deserialize_generate_request_arg(const ArgReader& args,
                                                                std::string_view key);
// The `session` argument of `core_account_install`.
MsgResult<InstalledDeviceSession> read_installed_session_arg(const ArgReader& args,
                                                             std::string_view key);
// The `query` argument of `gallery_search`.
MsgResult<GalleryQuery> read_gallery_query_arg(const ArgReader& args, std::string_view key);

}  // namespace brim::commands
