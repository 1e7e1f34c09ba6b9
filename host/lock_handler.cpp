// The lock handler process.
#include "host/dos_list.h"

namespace host {

void StartLockHandler() {}
void StopLockHandler() {}
std::vector<Collected> CollectedObjects() { return {}; }
std::vector<LONG> ForwardedActions() { return {}; }
void ClearLockHandlerLog() {}

}  // namespace host
