// Volumes coming and going with the disks in the drive.
#include "volume/volume.h"

namespace ombrel {

List volumelist;
VolumeNode* curvolumenode;
DosList* curdoslist;
LONG disk_inserted;
BYTE diskchgintbit = -1;
Interrupt changeint;
IOExtTD* changereq;

LONG InitVolumeSS() { return 0; }
void QuitVolumeSS() {}
void DoDiskInsert() {}
void DoDiskRemove() {}
void SendEvent(WORD inserted) { (void)inserted; }
ULONG DiskChangeInt(APTR data) { (void)data; return 0; }

}  // namespace ombrel
