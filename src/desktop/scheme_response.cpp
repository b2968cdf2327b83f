/*
 * Finishes a custom URI scheme request with a complete HTTP-style response. finish_with turns a
 * string body into an in-memory stream, adds a no-store cache header and, when given, an allowed
 * origin. It then passes everything to finish_request, which builds the WebKit response, sets
 * status, reason and content type, hands over the headers and finishes the request.
 */
#include "desktop/internal/scheme_response.h"

#include <utility>

namespace tillhost::desktop::internal {

void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* body, gint64 length,
                    const std::string& content_type, SoupHeaders headers) {
  // adopt() takes over the reference that the _new call returns, so the response is released when
  // this function returns.
  auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(body, length));
  webkit_uri_scheme_response_set_status(response.get(), static_cast<guint>(status), reason);
  webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
  // The response takes the headers.
  if (headers) webkit_uri_scheme_response_set_http_headers(response.get(), headers.release());
  webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& body,
                 const std::string& content_type, const std::optional<std::string>& allow_origin) {
  // g_bytes_new copies the data, so the caller's string need not outlive the request.
  GOwned<GBytes, g_bytes_unref> bytes(g_bytes_new(body.data(), body.size()));
  auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes.get()));
  // Response headers are always created here, so finish_request always has headers to hand over on
  // this path.
  SoupHeaders headers(soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE));
  soup_message_headers_append(headers.get(), "Cache-Control", "no-store");
  if (allow_origin) soup_message_headers_append(headers.get(), "Access-Control-Allow-Origin", allow_origin->c_str());
  // The length passed is the byte size of the body, so WebKit knows the full size up front.
  finish_request(request, status, reason, stream.get(), static_cast<gint64>(body.size()), content_type, std::move(headers));
}

}  // namespace tillhost::desktop::internal
