// Shared by the packets that work on open files.
#pragma once

#include "volume/volume.h"

namespace ombrel {

// The file's volume is the one in the drive.
bool FileIsMounted(const FileState* filestate);
// Write a block through: the block's own slot as it stands, or other data
// into the slot. The slot, or NULL when it could not be stored.
UBYTE* StoreBlock(UBYTE track, UBYTE sector, UBYTE* block);

}  // namespace ombrel
