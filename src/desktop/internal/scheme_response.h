#pragma once
// Answers for the host's URI-scheme requests, shared by the asset and the command scheme. For
// the desktop sources only.

#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "desktop/internal/gobject.h"

namespace tillhost::desktop::internal {

using SoupHeaders = GOwned<SoupMessageHeaders, soup_message_headers_unref>;

// Finishes the request with `length` bytes read from `body`, the status, the content type and,
// when there are any, the headers.
void finish_request(WebKitURISchemeRequest* request, int status, const char* reason, GInputStream* body, gint64 length,
                    const std::string& content_type, SoupHeaders headers);

// Finishes the request with a copy of `body`, marked not to be cached, allowed to `allow_origin`
// when one is given.
void finish_with(WebKitURISchemeRequest* request, int status, const char* reason, const std::string& body,
                 const std::string& content_type, const std::optional<std::string>& allow_origin);

}  // namespace tillhost::desktop::internal
