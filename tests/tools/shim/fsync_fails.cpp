// Preloaded into the tool by tests that need the storage to refuse an
// fsync: every fsync and fdatasync fails with EIO.
#include <errno.h>

extern "C" int fsync(int) {
    errno = EIO;
    return -1;
}

extern "C" int fdatasync(int) {
    errno = EIO;
    return -1;
}
