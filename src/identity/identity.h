// The module `identity`: the site environment file's table (VLM_FIELDS) and
// the lookup of identity fields in it and in the environment.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "identity/site_fields.h"

namespace tervin {

// Fixed on purpose: the site file is how an administrator configures every
// host process on the machine, so nothing in the process may move it.
inline constexpr const char *SITE_ENV_FILE = "/etc/vellomar.env";

// Test seam: where site_fields() takes the site file's text from. Null (the
// default) reads SITE_ENV_FILE; a test sets a reader before the table is
// first built, so that it never depends on the machine's real site file.
using SiteFileReader = std::optional<std::string> (*)();
void set_site_file_reader(SiteFileReader reader);

// VLM_FIELDS: the table of SITE_ENV_FILE, read on the first call in the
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
