// Locks and the resolution of names to objects.
#include "volume/volume.h"

namespace ombrel {

char namebuf[17];

UWORD getfileinfo(UBYTE index, FileState* filestate) { (void)index; (void)filestate; return 0; }
BPTR findobject(LONG* error, BSTR name, LONG access, FileState* filestate, WORD rootallowed) {
    (void)name; (void)access; (void)filestate; (void)rootallowed;
    *error = 205;
    return 0;
}
UWORD lockable(UBYTE track, UBYTE sector, LONG access) { (void)track; (void)sector; (void)access; return 1; }
BPTR makelock(LONG key, LONG access) { (void)key; (void)access; return 0; }
void freelock(FileLock* lock) { (void)lock; }
char* strchr(const char* text, int c) { (void)text; (void)c; return nullptr; }
char* strrchr(const char* text, int c) { (void)text; (void)c; return nullptr; }

}  // namespace ombrel
