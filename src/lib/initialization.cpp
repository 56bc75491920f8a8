// PLACEHOLDER until initialization lands.
#include "lib/initialization.h"

namespace tervin {
void initialize_library(const char *) {}
}  // namespace tervin
