// Host-internal: how hosted devices plug into exec's device calls, and how
// the hosted libraries hand out their interfaces.
#pragma once

#include <string>

#include "platform/dos.h"
#include "platform/exec.h"
#include "platform/intuition.h"
#include "platform/utility.h"

namespace host {

// A hosted device. OpenDevice finds it by name and calls Open; DoIO and
// SendIO call BeginIO; AbortIO calls Abort; CloseDevice calls Close.
//
// BeginIO either completes the request at once (sets io_Error and calls
// CompleteRequest before returning) or keeps it (clears IOF_QUICK first)
// and completes it later from any thread with CompleteRequest.
class HostDevice : public Device {
public:
    // A device node of type NT_DEVICE named name (which must outlive it).
    explicit HostDevice(const char* name = nullptr) : Device{} {
        dd_Library.lib_Node.ln_Type = NT_DEVICE;
        dd_Library.lib_Node.ln_Name = const_cast<char*>(name);
    }
    virtual ~HostDevice() = default;
    // 0, or an IOERR_/TDERR_ code. Sets io_Device and io_Unit on success.
    virtual BYTE Open(IORequest* request, ULONG unit, ULONG flags) = 0;
    virtual void Close(IORequest* request) = 0;
    virtual void BeginIO(IORequest* request) = 0;
    // Takes a kept request back: io_Error = IOERR_ABORTED and
    // CompleteRequest. A request that is not kept is left alone.
    virtual LONG Abort(IORequest* request) = 0;
};

// Marks a request done: with IOF_QUICK still set nothing is queued (the
// caller of DoIO finds it complete); otherwise the request is replied to
// its mn_ReplyPort with ReplyMsg.
void CompleteRequest(IORequest* request);

// The device registry, filled at start-up of the hosted system.
void RegisterDevice(const std::string& name, HostDevice* device);
HostDevice* FindDevice(const std::string& name);

// Interfaces of the hosted libraries, each made anew for GetInterface and
// deleted by DropInterface.
DOSIFace* NewDosInterface();
UtilityIFace* NewUtilityInterface();
IntuitionIFace* NewIntuitionInterface();

// Devices register themselves through these, called once by the hosted
// system before the first OpenDevice.
void RegisterDiskDevice();
void RegisterTimerDevice();
void RegisterInputDevice();

}  // namespace host
