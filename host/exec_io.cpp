// Hosted exec: the device registry and I/O requests.
#include <map>

#include "host/device_base.h"
#include "host/exec_internal.h"
#include "host/system.h"

namespace host {
namespace {

struct DeviceRegistry {
    std::mutex lock;
    std::map<std::string, HostDevice*> devices;
};
DeviceRegistry& Devices() {
    static auto* registry = new DeviceRegistry;
    return *registry;
}

void RegisterBuiltinDevices() {
    static std::once_flag once;
    std::call_once(once, [] {
        RegisterDiskDevice();
        RegisterTimerDevice();
        RegisterInputDevice();
    });
}

HostDevice* DeviceOf(IORequest* request) { return static_cast<HostDevice*>(request->io_Device); }

// A request is done once its device completed it at once (IOF_QUICK kept)
// or replied it. ln_Type is written under the reply port's lock.
bool Completed(IORequest* request) {
    if (request->io_Flags & IOF_QUICK) return true;
    MsgPort* port = request->io_Message.mn_ReplyPort;
    if (!port || !port->mp_Host) return request->io_Message.mn_Node.ln_Type != NT_MESSAGE;
    std::lock_guard<std::mutex> guard(port->mp_Host->lock);
    return request->io_Message.mn_Node.ln_Type == NT_REPLYMSG;
}

}  // namespace

void RegisterDevice(const std::string& name, HostDevice* device) {
    std::lock_guard<std::mutex> guard(Devices().lock);
    Devices().devices[name] = device;
}

HostDevice* FindDevice(const std::string& name) {
    std::lock_guard<std::mutex> guard(Devices().lock);
    auto it = Devices().devices.find(name);
    return it == Devices().devices.end() ? nullptr : it->second;
}

void CompleteRequest(IORequest* request) {
    if (request->io_Flags & IOF_QUICK) return;
    Exec()->ReplyMsg(&request->io_Message);
}

IORequest* HostExec::CreateIORequest(MsgPort* replyPort, ULONG size) {
    if (!replyPort || size < sizeof(IORequest) || size > 0xFFFF) return nullptr;
    auto* request = static_cast<IORequest*>(AllocBlock(size, MEMF_PUBLIC | MEMF_CLEAR));
    if (!request) return nullptr;
    request->io_Message.mn_ReplyPort = replyPort;
    request->io_Message.mn_Length = static_cast<UWORD>(size);
    // A request never sent counts as complete, so CheckIO and WaitIO on it
    // return at once instead of waiting for a reply that never comes.
    request->io_Message.mn_Node.ln_Type = NT_REPLYMSG;
    return request;
}

void HostExec::DeleteIORequest(IORequest* request) { FreeBlock(request); }

BYTE HostExec::OpenDevice(CONST_STRPTR name, ULONG unit, IORequest* request, ULONG flags) {
    if (!request) return IOERR_OPENFAIL;
    RegisterBuiltinDevices();
    HostDevice* device = name ? FindDevice(name) : nullptr;
    BYTE error = device ? device->Open(request, unit, flags) : BYTE(IOERR_OPENFAIL);
    if (error != 0) request->io_Device = nullptr;
    request->io_Error = error;
    return error;
}

void HostExec::CloseDevice(IORequest* request) {
    if (!request || !request->io_Device) return;
    DeviceOf(request)->Close(request);
    request->io_Device = nullptr;
    request->io_Unit = nullptr;
}

BYTE HostExec::DoIO(IORequest* request) {
    if (!request->io_Device) return request->io_Error = IOERR_OPENFAIL;
    request->io_Flags = IOF_QUICK;
    request->io_Message.mn_Node.ln_Type = NT_MESSAGE;
    DeviceOf(request)->BeginIO(request);
    if (!(request->io_Flags & IOF_QUICK)) return WaitIO(request);
    return request->io_Error;
}

void HostExec::SendIO(IORequest* request) {
    request->io_Flags = 0;
    request->io_Message.mn_Node.ln_Type = NT_MESSAGE;
    if (!request->io_Device) {
        // Nothing would ever reply it: complete it here with the error.
        request->io_Error = IOERR_OPENFAIL;
        ReplyMsg(&request->io_Message);
        return;
    }
    DeviceOf(request)->BeginIO(request);
}

IORequest* HostExec::CheckIO(IORequest* request) { return Completed(request) ? request : nullptr; }

LONG HostExec::AbortIO(IORequest* request) {
    if (!request->io_Device) return 0;
    return DeviceOf(request)->Abort(request);
}

BYTE HostExec::WaitIO(IORequest* request) {
    if (request->io_Flags & IOF_QUICK) return request->io_Error;
    MsgPort* port = request->io_Message.mn_ReplyPort;
    if (!port) return request->io_Error;  // nowhere a reply could arrive
    ULONG mask = ULONG(1) << port->mp_SigBit;
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(port->mp_Host->lock);
            if (request->io_Message.mn_Node.ln_Type == NT_REPLYMSG) {
                // Take exactly this request off the port. A request that was
                // never sent or already taken is on no list.
                if (request->io_Message.mn_Node.ln_Succ) {
                    ListRemove(&request->io_Message.mn_Node);
                    request->io_Message.mn_Node.ln_Succ = nullptr;
                    request->io_Message.mn_Node.ln_Pred = nullptr;
                }
                // The Wait below may have eaten the signal of other messages
                // still queued here; raise it again for their receiver.
                if (!ListEmpty(&port->mp_MsgList)) Signal(port->mp_SigTask, mask);
                return request->io_Error;
            }
        }
        Wait(mask);
    }
}

}  // namespace host
