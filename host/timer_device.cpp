// The hosted timer.device (being written).
#include "host/timer_device.h"

#include "host/device_base.h"

namespace host {

void UseTestClock() {}
void UseRealClock() {}
void AdvanceClock(uint64_t) {}
long PendingTimerRequests() { return 0; }
void RegisterTimerDevice() {}

}  // namespace host
