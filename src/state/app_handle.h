#pragma once
// What the host tells the commands about the running application.

#include <filesystem>

namespace tillhost::state {

struct AppHandle {
  // The folder of the installed program's resources: on this platform the folder that holds the
  // running executable.
  std::filesystem::path resource_dir;
};

}  // namespace tillhost::state
