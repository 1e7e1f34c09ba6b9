// Shared by the packets that work on open files.
#pragma once

#include "volume/volume.h"

namespace ombrel {

// The file is open and its volume is the one in the drive.
bool FileIsMounted(const FileState* filestate);
// The FileState behind an fh_Arg1 when that file is open, else NULL.
FileState* OpenFile(SIPTR arg);
// Whether an open file works through this lock (it is not the client's).
bool LockOfOpenFile(const FileLock* lock);
// The entries of files still open on the disk in the drive take their
// block counts and closed mark as ACTION_END would give them; the
// write-back stores them. For a shutdown with files open.
void StoreOpenEntries();
// The shutdown: the FileStates of files still open go with the handler.
void FreeOpenFiles();

}  // namespace ombrel
