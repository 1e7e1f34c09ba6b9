// DOS error texts and the errno mapping.
#include "host/dos_errors.h"

#include <cerrno>

namespace host {

std::string DosErrorText(LONG error) { return "error " + std::to_string(error); }
int ErrnoForDosError(LONG error) { return error ? EIO : 0; }
LONG DosErrorForErrno(int err) { return err ? 205 : 0; }

}  // namespace host
