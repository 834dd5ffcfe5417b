/*
 * Builds the web view's context and answers its two custom schemes. A brimapp request gets a
 * decompressed embedded file. A brimasset request gets whatever answer_asset_request decides,
 * streamed either from a range of an open file or from an in-memory string. Both kinds of answer
 * pass through finish, which builds the response and its headers and releases the stream. The
 * front-end's content-security policy is stored as data on the context: create_web_context stores
 * one before registering the scheme, set_front_end_service replaces it, and each brimapp answer
 * reads the current text.
 */
#include "shell/web/web_context.h"

#include <errno.h>
#include <gio/gio.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/folders.h"
#include "shell/web/asset_protocol.h"
#include "shell/web/front_end_assets.h"
#include "shell/web/schemes.h"

// A stream over bytes [offset, offset + length) of an open file, read with pread so that the
// web view's reads never move a shared file position. Owns the descriptor.
typedef struct {
  GInputStream parent_instance;
  // Holds -1 when there is no descriptor or once it is closed. Close and finalize both check it,
  // so the descriptor is closed at most once.
  int fd;
  guint64 offset;
  // Counts down with each read. At zero the stream reports end of data, so a file longer than the
  // range is never read past offset + length.
  guint64 remaining;
} BrimFileRangeStream;

typedef struct {
  GInputStreamClass parent_class;
} BrimFileRangeStreamClass;

G_DEFINE_TYPE(BrimFileRangeStream, brim_file_range_stream, G_TYPE_INPUT_STREAM)

static gssize brim_file_range_stream_read(GInputStream* stream, void* buffer, gsize count,
                                          GCancellable* cancellable, GError** error) {
  auto* self = reinterpret_cast<BrimFileRangeStream*>(stream);
  if (g_cancellable_set_error_if_cancelled(cancellable, error)) return -1;
  // A finished range and a closed stream both answer 0 bytes, the end of the stream, rather than
  // an error.
  if (self->remaining == 0 || self->fd < 0) return 0;
  // Keeps a read within the range: with 100 bytes remaining and a 4096-byte buffer, pread asks for
  // only 100.
  if (count > self->remaining) count = self->remaining;
  ssize_t n;
  // A read interrupted by a signal before it moved any data is retried, not reported.
  do {
    n = ::pread(self->fd, buffer, count, static_cast<off_t>(self->offset));
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    // errno is saved so that the later calls cannot change the code that both the error kind and
    // the message are built from.
    const int saved = errno;
    g_set_error_literal(error, G_IO_ERROR, g_io_error_from_errno(saved), std::strerror(saved));
    return -1;
  }
  if (n == 0) {
    // The file became shorter than announced: end the stream early.
    self->remaining = 0;
    return 0;
  }
  self->offset += static_cast<guint64>(n);
  self->remaining -= static_cast<guint64>(n);
  return n;
}

// Leaves fd at -1, so finalize does not close it a second time and any later read answers end of
// stream.
static gboolean brim_file_range_stream_close(GInputStream* stream, GCancellable*, GError**) {
  auto* self = reinterpret_cast<BrimFileRangeStream*>(stream);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  return TRUE;
}

static void brim_file_range_stream_finalize(GObject* object) {
  auto* self = reinterpret_cast<BrimFileRangeStream*>(object);
  if (self->fd >= 0) ::close(self->fd);
  self->fd = -1;
  G_OBJECT_CLASS(brim_file_range_stream_parent_class)->finalize(object);
}

static void brim_file_range_stream_class_init(BrimFileRangeStreamClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = brim_file_range_stream_finalize;
  G_INPUT_STREAM_CLASS(klass)->read_fn = brim_file_range_stream_read;
  G_INPUT_STREAM_CLASS(klass)->close_fn = brim_file_range_stream_close;
}

static void brim_file_range_stream_init(BrimFileRangeStream* self) {
  self->fd = -1;
  self->offset = 0;
  self->remaining = 0;
}

namespace brim::shell {

namespace {

// Takes ownership of fd: from here the stream closes it, on close or on finalize. The returned
// stream holds one reference, which finish drops.
GInputStream* file_range_stream(int fd, std::uint64_t offset, std::uint64_t length) {
  auto* stream =
      static_cast<BrimFileRangeStream*>(g_object_new(brim_file_range_stream_get_type(), nullptr));
  stream->fd = fd;
  stream->offset = offset;
  stream->remaining = length;
  return G_INPUT_STREAM(stream);
}

// Moves the string to the heap so the GBytes can point into it without copying; the free function
// deletes the string when the last reference to the bytes goes. The memory stream keeps its own
// reference, so unreferencing data here leaves the bytes alive.
GInputStream* bytes_stream(std::string bytes) {
  auto* owned = new std::string(std::move(bytes));
  GBytes* data = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(data);
  g_bytes_unref(data);
  return stream;
}

// Consumes the caller's reference to `stream` and drops it at the end. `length` is the byte count
// the response announces.
void finish(WebKitURISchemeRequest* request, GInputStream* stream, gint64 length, int status,
            const std::string& reason, const std::string& content_type,
            const std::vector<std::pair<std::string, std::string>>& headers) {
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, content_type.c_str());
  // The header list replaces the one the web view would make, so it carries the type too: pages
  // read it from fetch's headers and a Blob's type.
  SoupMessageHeaders* soup = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(soup, "Content-Type", content_type.c_str());
  for (const auto& [name, value] : headers) {
    soup_message_headers_append(soup, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, soup);  // takes the headers over
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// A plain-text answer, used for the 404s, announcing the text's byte length.
void finish_text(WebKitURISchemeRequest* request, int status, const std::string& reason,
                 std::string text,
                 const std::vector<std::pair<std::string, std::string>>& headers) {
  const auto length = static_cast<gint64>(text.size());
  finish(request, bytes_stream(std::move(text)), length, status, reason, "text/plain", headers);
}

// Where the context keeps the policy of its brimapp answers.
constexpr char kFrontEndPolicyKey[] = "brim-front-end-policy";

// The context owns the copied C string. Setting the key again frees the previous copy through
// g_free, so each call just replaces the policy.
void store_front_end_policy(WebKitWebContext* context, std::string_view service_origin) {
  g_object_set_data_full(G_OBJECT(context), kFrontEndPolicyKey,
                         g_strdup(front_end_content_security_policy(service_origin).c_str()),
                         g_free);
}

// brimapp://localhost/<path>: the embedded front-end. The context holds its policy from before the
// scheme is registered (create_web_context), so every request finds one.
void serve_front_end(WebKitURISchemeRequest* request, gpointer data) {
  // `data` is the context itself, as create_web_context registers it.
  const auto* policy =
      static_cast<const char*>(g_object_get_data(G_OBJECT(data), kFrontEndPolicyKey));
  // Every answer carries the policy, 404s included.
  const std::vector<std::pair<std::string, std::string>> headers = {
      {"Content-Security-Policy", policy}};
  const std::string_view url = webkit_uri_scheme_request_get_uri(request);
  // A URL of another host, or any other form that lacks the exact prefix, gets a 404.
  if (!url.starts_with(kAppUrlPrefix)) {
    finish_text(request, 404, "Not Found", "not found", headers);
    return;
  }
  std::string_view path = url.substr(kAppOrigin.size());
  path = path.substr(0, path.find_first_of("?#"));
  auto file = serve_front_end_file(path);
  if (!file) {
    // The body of the 404 is the error text from the lookup or the decompression.
    finish_text(request, 404, "Not Found", file.error(), headers);
    return;
  }
  const auto length = static_cast<gint64>(file->bytes.size());
  finish(request, bytes_stream(std::move(file->bytes)), length, 200, "OK", file->mime_type,
         headers);
}

// brimasset://localhost/<percent-encoded absolute path>: project files in the asset scope.
void serve_asset(WebKitURISchemeRequest* request, gpointer data) {
  // `data` is the scope passed at registration, which must outlive the context.
  const auto& scope = *static_cast<const platform::AssetScope*>(data);
  // Stays empty when the request has no header list or no Range header; answer_asset_request then
  // decides the answer without a range.
  std::optional<std::string_view> range;
  if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
    if (const char* value = soup_message_headers_get_one(headers, "Range")) range = value;
  }
  auto answer = answer_asset_request(scope, webkit_uri_scheme_request_get_uri(request), range);
  // A file answer streams its range straight from the descriptor, whose ownership passes to the
  // stream. Otherwise the answer's body is sent from memory.
  if (answer.file) {
    const auto length = static_cast<gint64>(answer.length);
    GInputStream* stream = file_range_stream(answer.file.release(), answer.offset, answer.length);
    finish(request, stream, length, answer.status, answer.reason, answer.content_type,
           answer.headers);
    return;
  }
  const auto length = static_cast<gint64>(answer.body.size());
  finish(request, bytes_stream(std::move(answer.body)), length, answer.status, answer.reason,
         answer.content_type, answer.headers);
}

}  // namespace

// The cache goes under XDG_CACHE_HOME only when that value is an absolute path; an unset, empty or
// relative value falls back to ~/.cache. Example: XDG_CACHE_HOME=/tmp/c gives /tmp/c/<app
// identifier>/webview.
MsgResult<WebViewFolders> webview_folders() {
  auto data = platform::app_data_dir();
  if (!data) return std::unexpected(data.error());
  std::filesystem::path cache_home;
  const char* xdg_cache = std::getenv("XDG_CACHE_HOME");
  if (xdg_cache && xdg_cache[0] == '/') {
    cache_home = xdg_cache;
  } else {
    auto home = platform::home_dir();
    if (!home) return std::unexpected(home.error());
    cache_home = *home / ".cache";
  }
  return WebViewFolders{*data / "webview", cache_home / platform::kAppIdentifier / "webview"};
}

WebKitWebContext* create_web_context(const WebViewFolders& folders,
                                     const platform::AssetScope& scope) {
  WebKitWebsiteDataManager* data =
      webkit_website_data_manager_new("base-data-directory", folders.data.c_str(),
                                      "base-cache-directory", folders.cache.c_str(), nullptr);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(data);
  g_object_unref(data);

  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  for (const char* scheme : {"brimapp", "brimasset"}) {
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    webkit_security_manager_register_uri_scheme_as_local(security, scheme);
  }
  // Stored before the scheme is registered, so serve_front_end always finds a policy. It carries
  // no service origin until set_front_end_service names one.
  store_front_end_policy(context, {});
  // The context is the handler's data, so each request reads the policy that is current on the
  // context it serves.
  webkit_web_context_register_uri_scheme(context, std::string(kAppScheme).c_str(), serve_front_end,
                                         context, nullptr);
  // The const_cast only fits the scope into a gpointer; serve_asset reads it as const.
  webkit_web_context_register_uri_scheme(context, std::string(kAssetScheme).c_str(), serve_asset,
                                         const_cast<platform::AssetScope*>(&scope), nullptr);
  return context;
}

void set_front_end_service(WebKitWebContext* context, std::string_view base_url) {
  // Only brimapp answers made after this call carry the new origin.
  store_front_end_policy(context, service_origin_of(base_url));
}

}  // namespace brim::shell
