// The hosted DOS library interface.
#include "host/device_base.h"

namespace host {

DOSIFace* NewDosInterface() { return nullptr; }

}  // namespace host
