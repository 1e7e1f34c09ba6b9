// Shared by the packets that work on open files.
#pragma once

#include "volume/volume.h"

namespace ombrel {

// The file's volume is the one in the drive.
bool FileIsMounted(const FileState* filestate);

}  // namespace ombrel
