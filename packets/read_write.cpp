#include "packets/packets.h"

namespace ombrel {

void ActRead(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActWrite(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActSeek(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

}  // namespace ombrel
