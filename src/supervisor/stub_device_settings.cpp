// Device settings are not in this build yet.
#include "supervisor/commands.h"

namespace tillhost::supervisor::commands {

// Each of these four ignores its arguments and answers the failure built by not_available under
// its own command name, so callers get an error and never a stored value.
Answer store_central_url(const std::string&) { return fail(not_available("store_central_url")); }
Answer load_device_credential() { return fail(not_available("load_device_credential")); }
Answer store_device_credential(const std::string&, const std::string&) {
  return fail(not_available("store_device_credential"));
}
Answer clear_device_credential() { return fail(not_available("clear_device_credential")); }

}  // namespace tillhost::supervisor::commands
