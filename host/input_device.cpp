// The hosted input.device (being written).
#include "host/input_device.h"

#include "host/device_base.h"

namespace host {

std::vector<UBYTE> InputEventClasses() { return {}; }
void ClearInputEvents() {}
void RegisterInputDevice() {}

}  // namespace host
