// The directory table in memory and its delayed write-back.
#include "volume/volume.h"

namespace ombrel {

UBYTE directory[kDirEntries * kEntrySize];
LONG dirsize;
MsgPort* timerport;
TimeRequest* UDStimer;
LONG timeropen;
ULONG dirsectors;

WORD ReadDirectory() { return 0; }
void OptimizeDirectory() {}
void StartUDSTimer() {}
void StopUDSTimer() {}
void UpdateDiskStructure() {}
void FlushDiskStructure() {}
WORD DirectoryHasRoomFor(LONG entries) { (void)entries; return 0; }

}  // namespace ombrel
