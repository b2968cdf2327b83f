#pragma once
// The permission list, resolved once into grants: which window, for which page origins, may call
// which command, and with which scope. Described as data in config/capabilities/default.json.

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace tillhost::app {

// The origin of the embedded pages.
inline constexpr std::string_view kLocalOrigin = "tillhost://localhost";

struct Grant {
  std::vector<std::string> windows;
  bool local = false;                   // the embedded pages
  std::vector<std::string> remote_urls;  // patterns like "http://127.0.0.1:*/*"
  std::vector<std::string> commands;
  std::vector<std::string> scope;       // URL patterns, for plug-in commands that take a URL
};

class Acl {
 public:
  // Resolves a permission list in the format of config/capabilities/default.json.
  static Result<Acl> from_json_text(std::string_view text);
  // The list compiled into the executable.
  static const Acl& embedded();

  bool allows(std::string_view window, std::string_view origin, std::string_view command) const;
  // The URL scope granted with a command (empty when none).
  std::vector<std::string> scope(std::string_view window, std::string_view origin, std::string_view command) const;

 private:
  std::vector<Grant> grants_;
};

// Whether an origin ("http://127.0.0.1:8080": scheme, host and optional port, nothing else)
// matches a URL pattern of the form scheme://host[:port]/path, where `*` in port or path
// matches anything. Scheme and host compare without regard to letter case.
bool origin_matches(std::string_view origin, std::string_view pattern);

// Whether a text matches a glob where `*` stands for any run of characters.
bool glob_matches(std::string_view text, std::string_view pattern);

}  // namespace tillhost::app
