/*
 * Returns the text of the FM_VERSION macro.
 */
#include "engine/version.h"

namespace fm {
const char* engine_version() { return FM_VERSION; }
}  // namespace fm
