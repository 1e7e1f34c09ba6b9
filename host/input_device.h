// The hosted input.device: IND_WRITEEVENT accepts input events and records
// their classes.
#pragma once

#include <vector>

#include "platform/types.h"

namespace host {

// The classes of the events written so far, oldest first.
std::vector<UBYTE> InputEventClasses();
void ClearInputEvents();

}  // namespace host
