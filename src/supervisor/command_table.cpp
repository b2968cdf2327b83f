/*
 * Builds the constant table of page commands, pairing each name with a body that decodes its
 * arguments from the call and hands them to the matching operation. A failed decode answers its
 * error, and the operation is never called.
 */
#include "supervisor/commands.h"

namespace tillhost::supervisor::commands {
namespace {

// Bodies are named with their namespace: an operation of the same name would also be found
// through the arguments' types.
using Call = common::CommandCall<Context>;

constexpr common::CommandEntry<Context> kCommands[] = {
    {"get_runtime_status", [](const Call& c) -> common::Answer { return to_json(get_runtime_status(*c.context.state)); }},
    {"retry_runtime", [](const Call& c) { return commands::retry_runtime(c.context.app, c.context.state); }},
    {"store_central_url",
     [](const Call& c) -> common::Answer {
       // A url argument that cannot be decoded answers the decoder's error before anything is
       // stored.
       auto url = common::args::required_text(c.args, c.name, "url");
       if (!url) return common::fail(url.error());
       return commands::store_central_url(*url);
     }},
    {"load_device_credential", [](const Call&) { return commands::load_device_credential(); }},
    {"store_device_credential",
     [](const Call& c) -> common::Answer {
       // deviceId is decoded first, so when both arguments are unusable only its error is
       // answered.
       auto device_id = common::args::required_text(c.args, c.name, "deviceId");
       if (!device_id) return common::fail(device_id.error());
       auto credential = common::args::required_text(c.args, c.name, "credential");
       if (!credential) return common::fail(credential.error());
       return commands::store_device_credential(*device_id, *credential);
     }},
    {"clear_device_credential", [](const Call&) { return commands::clear_device_credential(); }},
    {"check_update_safety", [](const Call& c) { return commands::check_update_safety(*c.context.state); }},
};

}  // namespace

// The span views the static array, so it stays valid for the whole run of the program.
std::span<const common::CommandEntry<Context>> table() { return kCommands; }

}  // namespace tillhost::supervisor::commands
