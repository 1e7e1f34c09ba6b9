// DOS error numbers: their text, and the one mapping between them and host
// errno values (used by the tools and the FUSE mount).
#pragma once

#include <string>

#include "platform/types.h"

namespace host {

// "object not found", ... ; "error N" for numbers without a text.
std::string DosErrorText(LONG error);
// The errno for a DOS error (0 for 0; EIO for numbers not in the table).
int ErrnoForDosError(LONG error);
// The DOS error for an errno (0 for 0; ERROR_OBJECT_NOT_FOUND for ENOENT, ...).
LONG DosErrorForErrno(int err);

}  // namespace host
