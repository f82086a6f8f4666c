// The entry point through which the service host creates the extension's principal object.
#include "FerrymountFileProvider/FerrymountFileProvider.h"

FM_FILEPROVIDER_PLUGIN(ferrymount::FerrymountFileProvider)
