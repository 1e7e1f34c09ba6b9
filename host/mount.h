// Starting a handler process for a drive, as DOS does for a mount entry.
#pragma once

#include <memory>
#include <string>

#include "platform/dos.h"

namespace host {

// The handler's start stub: (argument string, its length, system base).
using HandlerEntry = LONG (*)(STRPTR, LONG, ExecBase*);

// What the mount helper and its handler process share: whether the process
// has ended, and the port its helper is waiting at for an answer.
struct MountLife;

struct MountOptions {
    std::string device = "d64.device";
    ULONG unit = 0;
    ULONG flags = 0;
    // The system base the handler process is started with; NULL: the real
    // one. Tests pass a faulty one.
    ExecBase* sysbase = nullptr;
    // Send a start-up packet without a FileSysStartupMsg (dp_Arg2 0).
    bool omitStartup = false;
};

class Mount {
public:
    Mount() = default;
    ~Mount();  // shuts the handler down if it is still running
    Mount(const Mount&) = delete;
    Mount& operator=(const Mount&) = delete;

    // Starts the handler process on entry, sends it the start-up packet
    // (dp_Arg2 the FileSysStartupMsg, dp_Arg3 the DeviceNode) and waits for
    // the reply. True when res1 is DOSTRUE; on failure the process has ended.
    bool Start(HandlerEntry entry, const MountOptions& options = {});
    SIPTR StartRes1() const { return startRes1_; }
    SIPTR StartRes2() const { return startRes2_; }
    // dp_Arg4 of the start-up reply and dn_Task: the handler's port.
    MsgPort* Port() const { return port_; }
    DeviceNode* Node() const { return devnode_; }
    FileSysStartupMsg* Startup() const { return fssm_; }

    // Sends the shutdown request and waits for the process to end. Returns
    // the request's res1 (DOSTRUE) or 0 when it was refused; res2 in *res2.
    SIPTR Shutdown(SIPTR* res2 = nullptr);
    bool Running() const { return process_ != nullptr; }

private:
    struct ProcessHandle* process_ = nullptr;
    DeviceNode* devnode_ = nullptr;
    FileSysStartupMsg* fssm_ = nullptr;
    MsgPort* port_ = nullptr;
    SIPTR startRes1_ = 0;
    SIPTR startRes2_ = 0;
    std::shared_ptr<MountLife> life_;
    // Where packets for the running handler go.
    MsgPort* Target() const;
    void Release();
};

}  // namespace host
