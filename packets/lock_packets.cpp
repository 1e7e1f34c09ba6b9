#include "packets/packets.h"

namespace ombrel {

void ActLocateObject(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActFreeLock(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActCopyDir(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActCopyDirFH(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActParent(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActParentFH(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActSameLock(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActExamineObject(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActExamineFH(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActExamineNext(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

LONG CheckDirLock(BPTR) { return 0; }

}  // namespace ombrel
