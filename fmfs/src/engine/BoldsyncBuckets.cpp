// The bucket and object commands of the drive message protocol. Their rows go into the command
// table between the item commands and "shutdown", in the protocol's order.
#include "engine/Boldsync.h"

namespace fm {

std::vector<Boldsync::Command> Boldsync::bucket_commands() { return {}; }

}  // namespace fm
