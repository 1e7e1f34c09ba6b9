// Starting and stopping a handler process.
#include "host/mount.h"

namespace host {

Mount::~Mount() {}
bool Mount::Start(HandlerEntry, const MountOptions&) { return false; }
SIPTR Mount::Shutdown(SIPTR* res2) {
    if (res2) *res2 = 0;
    return 0;
}
void Mount::Release() {}

}  // namespace host
