// The module `identity`'s lookups: the site environment file's table
// (VLM_FIELDS) and the lookup of identity fields in it and in the
// environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "identity/site_fields.h"

namespace tervin {

// Fixed on purpose: the site file is how an administrator configures every
// host process on the machine, so nothing in the process may move it.
inline constexpr const char *kSiteEnvFile = "/etc/vellomar.env";

// The text of kSiteEnvFile, or nothing when it is not a readable regular
// file. The unit tests' build of the library never reads the machine's own
// site file: there this gives nothing.
std::optional<std::string> read_site_file();

// VLM_FIELDS: the table of kSiteEnvFile, read on the first call in the
// process and never again. A missing, unreadable or non-UTF-8 file gives the
// empty table.
const SiteFields &site_fields();

// The value of `field` in `fields` when it is not empty, else the content
// of the environment variable `variable` when it is set, valid UTF-8 and
// not empty, else nothing.
std::optional<std::string> lookup_field(const SiteFields &fields, std::string_view field,
                                        const char *variable);

// lookup_field on VLM_FIELDS.
std::optional<std::string> from_file_or_env(std::string_view field, const char *variable);

}  // namespace tervin
