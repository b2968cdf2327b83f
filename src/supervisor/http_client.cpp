#include "supervisor/http_client.h"

#include <mutex>
#include <string_view>

#include <curl/curl.h>

namespace tillhost::supervisor {

struct LoopbackHttpClient::Handle {
  CURL* curl = nullptr;
  std::string body;
  bool headers_complete = false;
  char error_buffer[CURL_ERROR_SIZE] = {};

  Handle() = default;
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (curl) curl_easy_cleanup(curl);
  }
};

namespace {

std::size_t collect_body(char* data, std::size_t size, std::size_t count, void* sink) {
  static_cast<std::string*>(sink)->append(data, size * count);
  return size * count;
}

// Called once for each header line, the status line and the blank line that ends them included.
// An interim answer (1xx) is followed by another status line, which starts over.
std::size_t see_header_line(char* data, std::size_t size, std::size_t count, void* sink) {
  const std::string_view line(data, size * count);
  bool& complete = *static_cast<bool*>(sink);
  if (line.starts_with("HTTP/")) {
    complete = false;
  } else if (line == "\r\n" || line == "\n") {
    complete = true;
  }
  return size * count;
}

}  // namespace

LoopbackHttpClient::LoopbackHttpClient(std::unique_ptr<Handle> handle) : handle_(std::move(handle)) {}
LoopbackHttpClient::LoopbackHttpClient(LoopbackHttpClient&&) noexcept = default;
LoopbackHttpClient& LoopbackHttpClient::operator=(LoopbackHttpClient&&) noexcept = default;
LoopbackHttpClient::~LoopbackHttpClient() = default;

common::Result<LoopbackHttpClient> LoopbackHttpClient::build(std::chrono::milliseconds timeout) {
  static std::once_flag curl_ready;
  std::call_once(curl_ready, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

  auto handle = std::make_unique<Handle>();
  handle->curl = curl_easy_init();
  if (!handle->curl) return common::fail("failed to build the HTTP client");
  CURL* curl = handle->curl;
  curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The application is on the loopback interface: a proxy from the environment must not see it,
  // and an answer that points elsewhere is not followed.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &handle->body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, see_header_line);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &handle->headers_complete);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, handle->error_buffer);
  return LoopbackHttpClient(std::move(handle));
}

HttpExchange LoopbackHttpClient::get(const std::string& url) {
  Handle& h = *handle_;
  h.body.clear();
  h.headers_complete = false;
  h.error_buffer[0] = '\0';
  curl_easy_setopt(h.curl, CURLOPT_URL, url.c_str());
  const CURLcode rc = curl_easy_perform(h.curl);

  HttpExchange exchange;
  // Set as soon as the status line is read, so it is known also when the body then fails.
  curl_easy_getinfo(h.curl, CURLINFO_RESPONSE_CODE, &exchange.status);
  if (rc != CURLE_OK) {
    exchange.error = h.error_buffer[0] != '\0' ? std::string(h.error_buffer) : std::string(curl_easy_strerror(rc));
  }
  exchange.headers_complete = h.headers_complete;
  exchange.body = std::move(h.body);
  return exchange;
}

}  // namespace tillhost::supervisor
