#include "packets/packets.h"

namespace ombrel {

void ActDeleteObject(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActRenameObject(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActRenameDisk(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActFormat(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActInhibit(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

}  // namespace ombrel
