// The read/write error requester: the one question the handler ever puts to
// the user, about a block that keeps failing to read.
#include <cstring>

#include "blockstore/blockstore.h"
#include "process/process.h"
#include "platform/intuition.h"

namespace ombrel {

namespace {

const EasyStruct errorstruct = {
    sizeof(EasyStruct),
    0,
    "Ombrel Error",
    "Volume %s has a\nread/write error on\ntrack %ld, sector %ld.",
    "Retry|Ignore|Ignore All|Abort All",
    nullptr,
    nullptr,
};

constexpr LONG kNoRequester = -1;
constexpr LONG kAbortAll = 0;
constexpr LONG kIgnoreAll = 3;

// A process whose reply port signals it and whose window pointer is -1 has
// asked not to be bothered with requesters.
bool SenderDeclinesRequesters() {
    if (!dpsender) return false;
    if ((dpsender->mp_Flags & PF_ACTION) != PA_SIGNAL) return false;
    Task* task = dpsender->mp_SigTask;
    if (!task || task->tc_Node.ln_Type != NT_PROCESS) return false;
    return reinterpret_cast<Process*>(task)->pr_WindowPtr == reinterpret_cast<APTR>(-1);
}

LONG AskUser(IntuitionIFace* intuition, LONG block) {
    // The BSTR name copied out with a terminator of our own.
    const UBYTE* bname = static_cast<const UBYTE*>(BADDR(curdoslist->dol_Name));
    char name[256];
    std::memcpy(name, bname + 1, bname[0]);
    name[bname[0]] = '\0';
    UWORD ts = Block2TS(UWORD(block));
    const RAWARG args[3] = {reinterpret_cast<RAWARG>(name), RAWARG(LONG(ts >> 8)), RAWARG(LONG(ts & 0xFF))};
    return intuition->EasyRequestArgs(nullptr, &errorstruct, nullptr, args);
}

}  // namespace

LONG ErrorRequest(LONG block) {
    if (!curdoslist) return kNoRequester;
    if (abortall) return kAbortAll;
    if (ignoreall) return kIgnoreAll;
    Library* intuitionbase = IExec->OpenLibrary("intuition.library", 52);
    if (!intuitionbase) return kNoRequester;
    auto* intuition = static_cast<IntuitionIFace*>(IExec->GetInterface(intuitionbase, "main", 1, nullptr));
    if (!intuition) {
        IExec->CloseLibrary(intuitionbase);
        return kNoRequester;
    }
    LONG answer = SenderDeclinesRequesters() ? kAbortAll : AskUser(intuition, block);
    IExec->DropInterface(intuition);
    IExec->CloseLibrary(intuitionbase);
    return answer;
}

}  // namespace ombrel
