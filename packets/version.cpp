// The version string that version tools look for in the handler's code.
#include "packets/packets.h"

namespace ombrel {

extern const char versionstring[] = "$VER: OmbrelHandler 1.0 (20.12.2026)";

}  // namespace ombrel
