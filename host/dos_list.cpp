// The hosted DOS list.
#include "host/dos_list.h"

namespace host {

void RefuseDosListLocks(long) {}
void RefuseDosEntryChanges(long) {}
std::vector<std::string> VolumeNames() { return {}; }
DosList* FindVolume(const std::string&) { return nullptr; }
std::string EntryName(const DosList*) { return {}; }

}  // namespace host
