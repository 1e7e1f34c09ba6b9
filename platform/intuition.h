// intuition.library: the one system requester the handler shows.
#pragma once

#include "platform/exec.h"

struct Window;

struct EasyStruct {
    ULONG es_StructSize;
    ULONG es_Flags;
    CONST_STRPTR es_Title;
    CONST_STRPTR es_TextFormat;
    CONST_STRPTR es_GadgetFormat;
    APTR es_Screen;
    APTR es_TagList;
};

// One argument of a formatted text: pointer-wide, read as a LONG by %ld and
// %lc and as a string by %s.
typedef intptr_t RAWARG;

struct IntuitionIFace : Interface {
    // Formats es_TextFormat with args, puts the question and blocks until a
    // gadget is chosen. Gadgets are numbered 1, 2, ... from the left and
    // the rightmost is 0; -1 when no requester could be shown.
    virtual LONG EasyRequestArgs(Window* window, const EasyStruct* easyStruct, ULONG* idcmp,
                                 const RAWARG* args) = 0;
};
