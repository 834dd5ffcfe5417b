#include "commands/gallery_commands.h"

#include "commands/records.h"
#include "desktop_core/graph/gallery_import.h"
#include "desktop_core/graph/gallery_membership.h"
#include "desktop_core/graph/gallery_search.h"
#include "desktop_core/graph/projects.h"
#include "platform/file_info.h"
#include "storage/assets.h"
#include "storage/registry.h"

namespace brim::commands {

namespace {

// The canonical folder of a registered project, with its assets opened to the web view.
MsgResult<std::filesystem::path> registered_project_in_scope(const CommandEnv& env,
                                                             std::string_view project_id) {
  ASSIGN_OR_RETURN(auto folder, resolve_registered_project(project_id));
  RETURN_IF_ERROR(allow_project_asset_scope(env.app->asset_scope(), folder));
  return folder;
}

// Hands each progress event to the front-end. Posting never waits, as the batch may hold the
// core state lock while it reports.
class FrontEndImportProgress : public ImportProgressSink {
 public:
  explicit FrontEndImportProgress(AppHandle& app) : app_(app) {}
  void emit(const ImportProgress& progress) override {
    app_.emit_event(kImportProgressEvent, import_progress_json(progress));
  }

 private:
  AppHandle& app_;
};

}  // namespace

Outcome gallery_search(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(GalleryQuery query, read_gallery_query_arg(args, "query"));
  // A registry that cannot be read fails the command before any project is searched.
  auto registered = list_recent_projects();
  if (!registered) return reject(std::move(registered).error());
  auto page = search_gallery(*env.state.core, std::move(*registered), std::move(query));
  if (!page) return reject(page.error());
  return gallery_page_json(*page);
}

Outcome gallery_import_preview(const CommandEnv&, const ArgReader& args) {
  ASSIGN_OR_RETURN(auto roots, args.text_list("roots"));
  ASSIGN_OR_RETURN(auto node_types, args.text_list("nodeTypes"));
  auto preview = preview_import(roots, node_types);
  if (!preview) return reject(preview.error());
  return import_preview_json(*preview);
}

Outcome gallery_import_batch(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string batch_id, args.text("batchId"));
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(auto roots, args.text_list("roots"));
  ASSIGN_OR_RETURN(auto node_types, args.text_list("nodeTypes"));
  // The registration and the scope come first, whatever the other arguments hold: an
  // unregistered project registers no batch and sends no event.
  ASSIGN_OR_RETURN(auto folder, registered_project_in_scope(env, project_id));
  FrontEndImportProgress progress(*env.app);
  auto result = run_import_batch(*env.state.core, progress, batch_id,
                                 platform::display_path(folder), roots, node_types);
  if (!result) return reject(result.error());
  return import_batch_result_json(*result);
}

Outcome gallery_cancel_import(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string batch_id, args.text("batchId"));
  // The batch, if any, stops before its next file and answers its own call.
  auto cancelled = cancel_import_batch(*env.state.core, batch_id);
  if (!cancelled) return reject(cancelled.error());
  return std::string(*cancelled ? "true" : "false");
}

Outcome gallery_resolve_asset_path(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(std::string relative_path, args.text("relativePath"));
  ASSIGN_OR_RETURN(auto folder, registered_project_in_scope(env, project_id));
  // The project need not be open; the open project is not touched.
  auto path = resolve_registered_asset(folder, relative_path);
  if (!path) return reject(path.error());
  return json_string(*path);
}

Outcome core_set_gallery_membership(const CommandEnv& env, const ArgReader& args) {
  ASSIGN_OR_RETURN(std::string project_id, args.text("projectId"));
  ASSIGN_OR_RETURN(auto node_ids, args.text_list("nodeIds"));
  ASSIGN_OR_RETURN(bool in_gallery, args.boolean("inGallery"));
  auto nodes = change_gallery_membership(*env.state.core, project_id, node_ids, in_gallery);
  if (!nodes) return reject(nodes.error());
  return frontend_json(*nodes);
}

}  // namespace brim::commands
