/*
 * Runs lpstat -e and answers its standard output only when it started and exited with code 0.
 */
#include "platform/system_printers.h"

#include "platform/process.h"

namespace tillhost::platform {

std::optional<std::string> query_system_printers() {
  auto output = Command("lpstat").arg("-e").output();
  if (!output || !output->status.success()) return std::nullopt;
  return std::move(output->stdout_text);
}

}  // namespace tillhost::platform
