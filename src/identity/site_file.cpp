// Reading the site environment file. The unit tests' build of the library
// (TERVIN_TEST_SEAMS) reads none: those tests run on developers' and CI
// machines, whose own site file must not decide what they see. The
// host-level tests put a site file in place inside a private mount
// namespace instead.
#include "identity/site_lookup.h"

#include "common/regular_file.h"

namespace tervin {

std::optional<std::string> read_site_file() {
#ifdef TERVIN_TEST_SEAMS
    return std::nullopt;
#else
    return read_regular_file(kSiteEnvFile);
#endif
}

}  // namespace tervin
