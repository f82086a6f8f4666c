#pragma once

namespace fm {
// The engine's version, as the command line and the logs report it.
const char* engine_version();
}  // namespace fm
