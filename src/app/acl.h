#pragma once
// The permission list, resolved once into grants: which window, for which page origins, may call
// which command, and with which scope. Described as data in config/capabilities/default.json.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "desktop/plugin.h"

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
  // Resolves a permission list in the format of config/capabilities/default.json. Every command a
  // granted permission names must be one of `known`, else the list is refused with a text that
  // names the command; a permission without commands grants nothing and is valid.
  [[nodiscard]] static common::Result<Acl> from_json_text(std::string_view text, std::span<const std::string> known);
  // The list compiled into the executable, resolved once against shell_commands(): the list, or
  // the text that says why it does not resolve. Start-up ends with that text (run).
  [[nodiscard]] static const common::Result<Acl>& load_embedded();
  // The resolved embedded list, for the callers behind start-up. A build whose own list does not
  // resolve never grants nothing in silence: the process stops here with the text.
  [[nodiscard]] static const Acl& embedded();

  [[nodiscard]] bool allows(std::string_view window, std::string_view origin, std::string_view command) const;
  // Whether a page of `origin` belongs in `window`: a capability of the window names its origin,
  // whatever commands it grants.
  [[nodiscard]] bool admits_page(std::string_view window, std::string_view origin) const;
  // The URL scope granted with a command (empty when none).
  [[nodiscard]] std::vector<std::string> scope(std::string_view window, std::string_view origin,
                                               std::string_view command) const;

 private:
  std::vector<Grant> grants_;
};

// Every name a permission may grant: the dispatcher's commands, and the commands of `plugins`
// as "plugin:<plugin>|<command>".
[[nodiscard]] std::vector<std::string> known_commands(std::span<const desktop::Plugin> plugins);

// known_commands with the plug-ins the shell installs (configure_app): the link opener.
[[nodiscard]] std::vector<std::string> shell_commands();

// Whether an origin ("http://127.0.0.1:8080": scheme, host and optional port, nothing else)
// matches a URL pattern of the form scheme://host[:port]/path, where `*` in port or path
// matches anything. Scheme and host compare without regard to letter case.
[[nodiscard]] bool origin_matches(std::string_view origin, std::string_view pattern);

// Whether a text matches a glob where `*` stands for any run of characters.
[[nodiscard]] bool glob_matches(std::string_view text, std::string_view pattern);

}  // namespace tillhost::app
