// Between the files of the volume subsystem only.
#pragma once

#include "volume/volume.h"

namespace ombrel {

// Forget the table and the write-back state of an earlier handler run.
void ResetDirectoryState();

}  // namespace ombrel
