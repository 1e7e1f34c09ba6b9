// The handler process as every subsystem sees it: the services it was started
// with, its ports, its mount entry and the packet being served. Set at
// start-up by the packet server and cleared again at its end; the layers
// below the packet server only read them.
#pragma once

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/utility.h"

namespace ombrel {

extern ExecIFace* IExec;             // from the system base the process starts with
extern Process* ourtask;             // the handler process
extern MsgPort* ourport;             // where packets arrive; pr_MsgPort until our own exists
extern DeviceNode* devnode;          // from the start-up packet
extern FileSysStartupMsg* fssm;      // mount parameters
extern Library* DOSBase;             // opened at start-up
extern DOSIFace* IDOS;               // its interface
extern Library* UtilityBase;         // opened at start-up
extern UtilityIFace* IUtility;       // its interface
extern MsgPort* dpsender;            // dp_Port of the packet being served
extern LONG inhibited;               // ACTION_INHIBIT is in force

// Serves the queued packets. Code that waits for DOS calls it with 0 so the
// handler stays responsive meanwhile (everything but a shutdown is served);
// the globals may have changed when it returns. 1 when a shutdown was served.
UWORD DoPackets(UWORD flag);

}  // namespace ombrel
