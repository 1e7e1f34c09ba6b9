#include "packets/packets.h"

namespace ombrel {

void ActFindUpdate(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActFindInput(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActFindOutput(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

void ActEnd(DosPacket*, SIPTR* res1, SIPTR* res2) { *res1 = 0; *res2 = ERROR_ACTION_NOT_KNOWN; }

}  // namespace ombrel
