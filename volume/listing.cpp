// The "$" text of a volume.
#include "volume/volume.h"

namespace ombrel {

void MakeListing(VolumeNode* node) { (void)node; }

}  // namespace ombrel
