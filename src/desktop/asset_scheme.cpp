// tillhost://localhost/<asset>: the embedded pages, with the configured Content-Security-Policy.

#include <optional>
#include <string>
#include <utility>

#include "desktop/assets.h"
#include "desktop/bridge.h"
#include "desktop/internal/host_core.h"
#include "desktop/internal/scheme_response.h"

namespace tillhost::desktop::internal {
namespace {

void on_asset(WebKitURISchemeRequest* request, gpointer data) {
  App& app = *static_cast<App*>(data);
  const char* path = webkit_uri_scheme_request_get_path(request);
  // A request without a path is served as the root, which find_asset maps to index.html.
  auto asset = find_asset(app.config().frontend_dist, path != nullptr ? path : "/");
  if (!asset) {
    finish_with(request, 404, "Not Found", "not found", "text/plain; charset=utf-8", std::nullopt);
    return;
  }
  // Embedded bytes live as long as the program, so the stream can borrow them.
  auto stream = GObjectPtr<GInputStream>::adopt(
      g_memory_input_stream_new_from_data(asset->bytes.data(), static_cast<gssize>(asset->bytes.size()), nullptr));
  // The header set stays unset unless a policy is configured, so no Content-Security-Policy header
  // is added then.
  SoupHeaders headers;
  if (app.config().csp) {
    headers.reset(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
    soup_message_headers_append(headers.get(), "Content-Security-Policy", app.config().csp->c_str());
  }
  finish_request(request, 200, "OK", stream.get(), static_cast<gint64>(asset->bytes.size()), asset->mime_type,
                 std::move(headers));
}

}  // namespace

void register_asset_scheme(App& app, WebKitWebContext* web) {
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(web, scheme.c_str(), on_asset, &app, nullptr);
  // Registered as secure so the engine does not treat content from this scheme as insecure mixed
  // content.
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web), scheme.c_str());
}

}  // namespace tillhost::desktop::internal
