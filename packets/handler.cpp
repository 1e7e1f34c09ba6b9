// The handler process: the start-up handshake with DOS, the main loop that
// waits on three signals and loads the disk while idle, and the tear-down.
#include "blockstore/blockstore.h"
#include "packets/packets.h"
#include "volume/volume.h"

namespace ombrel {

ExecIFace* IExec;
Process* ourtask;
MsgPort* ourport;
DeviceNode* devnode;
FileSysStartupMsg* fssm;
Library* DOSBase;
DOSIFace* IDOS;
Library* UtilityBase;
UtilityIFace* IUtility;
MsgPort* dpsender;
LONG inhibited;

namespace {

// Keeps the version string in every program that links the handler.
[[gnu::used]] const char* const keepversion = versionstring;

constexpr ULONG kLibraryVersion = 52;
constexpr ULONG kInterfaceVersion = 1;

// Set up by start-up and released in reverse order by tear-down.
MsgPort* ownport;
bool diskup;

void ForgetEverything() {
    ourtask = nullptr;
    ourport = nullptr;
    devnode = nullptr;
    fssm = nullptr;
    DOSBase = nullptr;
    IDOS = nullptr;
    UtilityBase = nullptr;
    IUtility = nullptr;
    dpsender = nullptr;
    inhibited = 0;
    ownport = nullptr;
    diskup = false;
}

template <typename IFace>
bool OpenService(CONST_STRPTR name, Library** base, IFace** iface) {
    *base = IExec->OpenLibrary(name, kLibraryVersion);
    if (!*base) return false;
    *iface = static_cast<IFace*>(IExec->GetInterface(*base, "main", kInterfaceVersion, nullptr));
    return *iface != nullptr;
}

template <typename IFace>
void CloseService(Library** base, IFace** iface) {
    if (*iface) IExec->DropInterface(*iface);
    *iface = nullptr;
    if (*base) IExec->CloseLibrary(*base);
    *base = nullptr;
}

// Everything start-up acquired, in reverse order; afterwards packets are
// again taken and answered at the process port.
void ReleaseAll() {
    if (diskup) QuitDiskSS();
    diskup = false;
    CloseService(&UtilityBase, &IUtility);
    CloseService(&DOSBase, &IDOS);
    if (ownport) IExec->DeleteMsgPort(ownport);
    ownport = nullptr;
    ourport = &ourtask->pr_MsgPort;
}

// Start-up up to the reply: 0, or the error to answer the start-up packet with.
LONG StartUp(DosPacket* startup) {
    ownport = IExec->CreateMsgPort();
    if (!ownport) return ERROR_NO_FREE_STORE;
    ourport = ownport;
    if (!OpenService("dos.library", &DOSBase, &IDOS)) return ERROR_NO_FREE_STORE;
    if (!OpenService("utility.library", &UtilityBase, &IUtility)) return ERROR_NO_FREE_STORE;
    fssm = static_cast<FileSysStartupMsg*>(BADDR(startup->dp_Arg2));
    if (!fssm) return ERROR_REQUIRED_ARG_MISSING;
    devnode->dn_Startup = startup->dp_Arg2;
    const char* device = static_cast<const char*>(BADDR(fssm->fssm_Device)) + 1;
    LONG error = InitDiskSS(device, fssm->fssm_Unit, fssm->fssm_Flags);
    if (error) return error;
    diskup = true;
    error = InitVolumeSS();
    if (error) return error;
    return 0;
}

void MainLoop() {
    const ULONG packetsignal = 1UL << ourport->mp_SigBit;
    const ULONG changesignal = 1UL << diskchgintbit;
    const ULONG timersignal = 1UL << timerport->mp_SigBit;
    const ULONG signals = packetsignal | changesignal | timersignal;
    for (;;) {
        // Idle loading, one block at a time, until something needs serving
        // or nothing is left; then the process sleeps until a signal comes.
        while (!(IExec->SetSignal(0, 0) & signals)) {
            if (LoadDisk()) break;
        }
        ULONG received = IExec->Wait(signals);
        if ((received & packetsignal) && DoPackets(1)) return;
        if (received & timersignal) UpdateDiskStructure();
        if ((received & changesignal) && !inhibited) FollowDiskChange();
    }
}

}  // namespace

void FollowDiskChange() {
    DoDiskRemove();
    // An inhibition served while the removal waited for DOS keeps the drive
    // to itself: the release takes the disk in.
    if (!inhibited) DoDiskInsert();
}

LONG _start(STRPTR argstr, LONG arglen, ExecBase* sysbase) {
    (void)argstr;
    (void)arglen;
    IExec = sysbase->MainInterface;
    entry();
    return 0;
}

void entry() {
    ForgetEverything();
    ourtask = reinterpret_cast<Process*>(IExec->FindTask(nullptr));
    ourport = &ourtask->pr_MsgPort;
    IExec->WaitPort(ourport);
    DosPacket* startup = GetPacket(ourport);
    devnode = static_cast<DeviceNode*>(BADDR(startup->dp_Arg3));

    LONG error = StartUp(startup);
    if (error) {
        ReleaseAll();
        ReturnPacket(startup, DOSFALSE, error);
        return;
    }
    devnode->dn_Task = ourport;
    startup->dp_Arg4 = reinterpret_cast<SIPTR>(ourport);
    ReturnPacket(startup, DOSTRUE, 0);

    DoDiskInsert();
    MainLoop();

    QuitVolumeSS();
    ReleaseAll();
}

}  // namespace ombrel
