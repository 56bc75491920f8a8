#include "identity/identity.h"

#include <optional>

#include "common/once_per_process.h"
#include "identity/random_uuid.h"
#include "identity/site_lookup.h"

namespace tervin {
namespace {

// Each value has its own guard, which a child forked while a thread
// computes it can take over (common/once_per_process.h). Computing either
// may take the site table's guard inside: value first, table second, never
// the reverse.
constinit OncePerProcess<std::optional<std::string>> PRINCIPAL{"PRINCIPAL"};
constinit OncePerProcess<std::string> COMPONENT_ID{"COMPONENT_ID"};

std::string make_component_id() {
    // A configured id is used as it is: no hint is read and no random bytes
    // are drawn, so a machine without a random source can still run.
    if (std::optional<std::string> configured = from_file_or_env("component_id", "VLM_COMPONENT_ID"))
        return std::move(*configured);
    std::string id = from_file_or_env("policy_hint", "TERVIN_POLICY_HINT").value_or("default");
    id += '/';
    id += random_uuid_v4();
    return id;
}

}  // namespace

const std::string *principal() {
    const std::optional<std::string> &name =
        PRINCIPAL.get([] { return from_file_or_env("principal", "VLM_PRINCIPAL"); });
    return name.has_value() ? &*name : nullptr;
}

const std::string &component_id() { return COMPONENT_ID.get(make_component_id); }

}  // namespace tervin
