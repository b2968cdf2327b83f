#pragma once
// The supervisor's HTTP client for the local web application on the loopback interface: libcurl
// with no proxy, no redirect followed, and a time-out that bounds each whole request.

#include <chrono>
#include <memory>
#include <string>

#include "common/result.h"

namespace tillhost::supervisor {

// What one GET met.
struct HttpExchange {
  std::string error;  // the client's text when the exchange did not complete; empty when it did
  long status = 0;    // the code of the status line; 0 when none arrived
  bool headers_complete = false;  // the status line and every header arrived, up to the blank line
  std::string body;   // what arrived of the body

  bool completed() const { return error.empty(); }
};

class LoopbackHttpClient {
 public:
  // Fails with the client's text when libcurl cannot give a handle.
  [[nodiscard]] static common::Result<LoopbackHttpClient> build(std::chrono::milliseconds timeout);

  LoopbackHttpClient(LoopbackHttpClient&&) noexcept;
  LoopbackHttpClient& operator=(LoopbackHttpClient&&) noexcept;
  ~LoopbackHttpClient();

  // One GET request, never retried.
  HttpExchange get(const std::string& url);

 private:
  struct Handle;
  explicit LoopbackHttpClient(std::unique_ptr<Handle> handle);
  std::unique_ptr<Handle> handle_;
};

}  // namespace tillhost::supervisor
