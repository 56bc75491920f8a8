#include "api/runtime_info.h"

#include "identity/identity.h"

namespace tervin {

JsonValue runtime_info_document() {
    // The component id first: when this query is the process's first user
    // of the identity values, that is the order in which they are computed.
    const std::string &id = component_id();
    const std::string *name = principal();
    JsonObject info;
    info.insert("component_id", JsonValue::string(id));
    info.insert("principal", name != nullptr ? JsonValue::string(*name) : JsonValue::null());
    return JsonValue::object(std::move(info));
}

}  // namespace tervin
