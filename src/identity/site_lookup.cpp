#include "identity/site_lookup.h"

#include <cstdlib>

#include "common/once_per_process.h"
#include "common/utf8.h"

namespace tervin {
namespace {

// Reading the site file may block (a slow or hung file system), so a fork
// can catch a thread inside it: the guard is one a child can take over.
constinit OncePerProcess<SiteFields> VLM_FIELDS{"VLM_FIELDS"};

}  // namespace

const SiteFields &site_fields() {
    return VLM_FIELDS.get([] {
        const std::optional<std::string> text = read_site_file();
        return text ? parse_site_fields(*text) : SiteFields();
    });
}

std::optional<std::string> lookup_field(const SiteFields &fields, std::string_view field,
                                        const char *variable) {
    if (const std::string *value = fields.find(field); value != nullptr && !value->empty())
        return *value;
    const char *content = std::getenv(variable);
    if (content == nullptr || *content == '\0') return std::nullopt;
    const std::string_view text(content);
    if (!is_valid_utf8(text)) return std::nullopt;
    return std::string(text);
}

std::optional<std::string> from_file_or_env(std::string_view field, const char *variable) {
    return lookup_field(site_fields(), field, variable);
}

}  // namespace tervin
