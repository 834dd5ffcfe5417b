/*
 * Fetches the catalog over HTTP and turns every failure into catalog_unavailable. The body is
 * handed to parse_catalog and then validate_catalog, so a caller only ever receives a checked
 * catalog.
 */
#include <fmt/format.h>

#include "common/utf8.h"
#include "desktop_core/credentials/service_client.h"
#include "desktop_core/generation/catalog.h"
#include "platform/http.h"

namespace brim {

namespace {

CoreError unavailable(std::string message) {
  return core_error_formatted(codes::kCatalogUnavailable, std::move(message));
}

// The catalog carries no credential, so it may follow redirects to any origin.
platform::HttpOptions catalog_http_options(const ApiSettings& settings) {
  platform::HttpOptions options = api_http_options(settings, false);
  options.body_cap = kMaxCatalogBytes;
  return options;
}

}  // namespace

Result<Catalog> fetch_catalog(std::string_view base_url, const ApiSettings& settings) {
  platform::HttpRequest request;
  request.method = "GET";
  request.url = fmt::format("{}/v1/catalog", base_url);
  request.headers.push_back({"Accept", "application/json"});
  // Copied before the request is moved into http_fetch, so a failed status can still be compared
  // with the address first asked for.
  const std::string address = request.url;

  auto outcome = platform::http_fetch(std::move(request), catalog_http_options(settings));
  if (!outcome) return std::unexpected(unavailable(std::move(outcome).error().message));
  platform::HttpResponse& response = *outcome;
  // Only status 400 and above fails here. When the answer came from elsewhere the message names
  // both addresses, as "{final}: status code 404 (redirected from {asked})".
  if (response.status >= 400) {
    std::string message = fmt::format("{}: status code {}", response.url, response.status);
    if (response.url != address) message += fmt::format(" (redirected from {})", address);
    return std::unexpected(unavailable(std::move(message)));
  }
  // The body is checked apart from the status, and its error message becomes the failure text.
  if (!response.body) return std::unexpected(unavailable(std::move(response.body).error()));

  const std::string text = utf8_lossy(*response.body);
  auto catalog = parse_catalog(text);
  if (!catalog) {
    return std::unexpected(unavailable("invalid catalog response: " + catalog.error().to_string()));
  }
  RETURN_IF_ERROR(validate_catalog(*catalog));
  return std::move(*catalog);
}

}  // namespace brim
