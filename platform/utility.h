// utility.library as the handler uses it.
#pragma once

#include "platform/exec.h"

struct UtilityIFace : Interface {
    // 0 when equal, ignoring case over ISO 8859-1; <0 or >0 otherwise.
    virtual LONG Stricmp(CONST_STRPTR a, CONST_STRPTR b) = 0;
    // Bounded formatting: never writes more than size bytes, always
    // terminates (when size > 0). Supports %ld (a LONG), %lc (a LONG
    // character), %s, %%, with a width and the '-' flag. Returns the length
    // of the text written, without the terminator.
    virtual LONG SNPrintf(STRPTR buffer, LONG size, CONST_STRPTR format, ...) = 0;
};
