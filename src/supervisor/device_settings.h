#pragma once
// Placeholder with the declarations the device-settings module publishes; replaced by that
// module's own header when it lands.

#include <optional>
#include <string>

#include "common/result.h"

namespace tillhost::supervisor {

struct DeviceCredential {
  std::string device_id;
  std::string credential;
};

Result<std::optional<DeviceCredential>> load_device_credential();

}  // namespace tillhost::supervisor
