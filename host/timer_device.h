// The hosted timer.device: TR_ADDREQUEST completes after the requested time
// by replying the request to its port. A real clock for users, a test clock
// that tests advance by hand.
#pragma once

#include <cstdint>

namespace host {

// Switch all timer units to the test clock (time stands still until
// AdvanceClock) or back to the real clock. Switching completes nothing.
void UseTestClock();
void UseRealClock();
// Advance the test clock; every request that falls due is replied before
// this returns.
void AdvanceClock(uint64_t micros);
// Requests queued and not yet completed.
long PendingTimerRequests();

}  // namespace host
