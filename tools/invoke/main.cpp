// tillhost-invoke: calls the shell's commands as a page of a given origin would.
//
// One call per line on standard input, a JSON object:
//   {"cmd": NAME, "args": OBJECT, "origin": ORIGIN, "direct": BOOL}
// ("args" may be left out, meaning {}; "origin" overrides --origin for that line; "direct": true
// calls the dispatcher without the permission check). One answer per line on standard output:
//   {"ok": VALUE} when the call resolves, {"err": TEXT} when it is rejected.
// All calls of one run share one application state, as the pages of one window do. When the input
// ends, the servers a retry_runtime call started are stopped as the window's close stops them.

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <string>

#include "app/acl.h"
#include "app/call_path.h"
#include "app/invoke_line.h"
#include "app/setup.h"
#include "common/json.h"
#include "common/log.h"
#include "platform/known_folders.h"

namespace {

void usage() {
  std::cerr << "usage: tillhost-invoke [--origin ORIGIN] [--window LABEL] < calls.jsonl\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::string default_origin(tillhost::app::kLocalOrigin);
  std::string window = "main";
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if ((a == "--origin" || a == "--window") && i + 1 < argc) {
      (a == "--origin" ? default_origin : window) = argv[++i];
    } else {
      usage();
      return 2;
    }
  }
  tillhost::common::log::init();

  tillhost::app::InvokeContext context{
      std::make_shared<tillhost::state::AppState>(),
      tillhost::state::AppHandle{tillhost::platform::resources_folder().value_or(std::filesystem::path())}};
  // A build whose own permission list does not resolve says why and ends, as the shell does.
  const auto& acl = tillhost::app::Acl::load_embedded();
  if (!acl) {
    std::cerr << "tillhost-invoke: " << acl.error() << "\n";
    return 101;
  }
  tillhost::app::CallPath path(*acl, context);

  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
    std::cout << tillhost::app::invoke_line(path, line, default_origin, window) << std::endl;
  }
  // The end of the input closes the session as the window's close does, so that a script that
  // brought the services up leaves nothing running.
  tillhost::app::stop_services_at_close(*context.state, context.app);
  return 0;
}
