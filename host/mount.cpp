// Starting and stopping a handler process, as DOS does for a mount entry.
//
// The helper never waits for an answer that cannot come: the process body
// notes its end and, if the helper is waiting at that moment, wakes it with
// a message of its own, so a handler that ends without answering its
// start-up or shutdown packet does not hang its caller.
#include "host/mount.h"

#include <cstdio>
#include <cstring>
#include <mutex>

#include "host/dos_internal.h"
#include "host/system.h"

namespace host {

struct MountLife {
    std::mutex lock;
    MsgPort* waiting = nullptr;  // the helper's reply port while it waits
    bool ended = false;
    Message endMessage{};        // carries no packet (ln_Name NULL)
};

namespace {

void NoteEnd(MountLife& life) {
    std::lock_guard<std::mutex> guard(life.lock);
    life.ended = true;
    if (life.waiting) Exec()->PutMsg(life.waiting, &life.endMessage);
}

// Sends packet to target and waits for its answer or for the process to
// end, whichever comes first. True when the packet was answered. Nothing is
// sent to a process that has already ended: its ports may be gone.
bool Exchange(MountLife& life, MsgPort* target, StandardPacket* packet, MsgPort* reply) {
    {
        std::lock_guard<std::mutex> guard(life.lock);
        if (life.ended) return false;
        life.waiting = reply;
    }
    PostPacket(target, packet, reply);
    Exec()->WaitPort(reply);
    {
        std::lock_guard<std::mutex> guard(life.lock);
        life.waiting = nullptr;
    }
    // The answer, the end notice, or both.
    bool answered = false;
    while (Message* message = Exec()->GetMsg(reply)) {
        if (message == &packet->sp_Msg) answered = true;
    }
    return answered;
}

struct Answer {
    bool sent = false;
    bool answered = false;
    SIPTR res1 = 0;
    SIPTR res2 = 0;
    SIPTR arg4 = 0;
};

// A packet and the port its answer comes to.
struct Exchanger {
    StandardPacket* packet = NewPacket();
    MsgPort* reply = packet ? Exec()->CreateMsgPort() : nullptr;
    ~Exchanger() {
        if (reply) Exec()->DeleteMsgPort(reply);
        FreePacket(packet);
    }
    bool Ready() const { return reply != nullptr; }

    Answer Ask(MountLife& life, MsgPort* target, LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3) {
        Answer answer;
        if (!Ready()) {
            answer.res2 = ERROR_NO_FREE_STORE;
            return answer;
        }
        DosPacket& pkt = packet->sp_Pkt;
        SetPacket(pkt, action, arg1, arg2, arg3, 0);
        answer.sent = true;
        answer.answered = Exchange(life, target, packet, reply);
        if (answer.answered) {
            answer.res1 = pkt.dp_Res1;
            answer.res2 = pkt.dp_Res2;
            answer.arg4 = pkt.dp_Arg4;
        }
        return answer;
    }
};

}  // namespace

Mount::~Mount() {
    if (Running()) {
        SIPTR res2 = 0;
        if (!Shutdown(&res2) && Running()) {
            // An inhibited handler refuses to shut down; let go of the drive
            // and ask again.
            Exchanger().Ask(*life_, Target(), ACTION_INHIBIT, 0, 0, 0);
            Shutdown(&res2);
        }
        if (Running()) {
            // Freeing the mount entry under a live handler would corrupt it.
            std::fprintf(stderr, "Mount: handler refused to shut down (error %ld); left running\n",
                         long(res2));
            return;
        }
    }
    Release();
}

bool Mount::Start(HandlerEntry entry, const MountOptions& options) {
    if (Running() || !entry) return false;
    Release();
    startRes1_ = 0;
    startRes2_ = ERROR_NO_FREE_STORE;
    devnode_ = static_cast<DeviceNode*>(Exec()->AllocVec(sizeof(DeviceNode), MEMF_PUBLIC | MEMF_CLEAR));
    fssm_ = static_cast<FileSysStartupMsg*>(
        Exec()->AllocVec(sizeof(FileSysStartupMsg), MEMF_PUBLIC | MEMF_CLEAR));
    BSTR device = NewBstr(options.device.c_str(), options.device.size());
    if (!devnode_ || !fssm_ || !device) {
        FreeBstr(device);
        Release();
        return false;
    }
    devnode_->dn_Type = DLT_DEVICE;
    fssm_->fssm_Device = device;
    fssm_->fssm_Unit = options.unit;
    fssm_->fssm_Flags = options.flags;

    Exchanger startup;
    if (!startup.Ready()) {
        Release();
        return false;
    }
    auto life = std::make_shared<MountLife>();
    life_ = life;
    ExecBase* sysbase = options.sysbase ? options.sysbase : SysBase();
    process_ = StartProcess("handler", [entry, sysbase, life] {
        entry(nullptr, 0, sysbase);
        NoteEnd(*life);
    });

    Answer answer = startup.Ask(*life_, &ProcessOf(process_)->pr_MsgPort, ACTION_STARTUP, 0,
                        options.omitStartup ? 0 : MKBADDR(fssm_), MKBADDR(devnode_));
    startRes1_ = answer.res1;
    startRes2_ = answer.res2;
    if (answer.answered && answer.res1 != DOSFALSE) {
        port_ = reinterpret_cast<MsgPort*>(answer.arg4);
        return answer.res1 == DOSTRUE;
    }
    // A handler that fails its start-up ends at once.
    JoinProcess(process_);
    process_ = nullptr;
    return false;
}

SIPTR Mount::Shutdown(SIPTR* res2) {
    if (!Running()) {
        if (res2) *res2 = ERROR_DEVICE_NOT_MOUNTED;
        return DOSFALSE;
    }
    Answer answer = Exchanger().Ask(*life_, Target(), ACTION_SHUTDOWN, 0, 0, 0);
    if (res2) *res2 = answer.res2;
    if ((answer.sent && !answer.answered) || answer.res1 == DOSTRUE) {
        JoinProcess(process_);
        process_ = nullptr;
        port_ = nullptr;
    }
    return answer.res1;
}

MsgPort* Mount::Target() const { return port_ ? port_ : &ProcessOf(process_)->pr_MsgPort; }

void Mount::Release() {
    if (fssm_) FreeBstr(fssm_->fssm_Device);
    Exec()->FreeVec(fssm_);
    Exec()->FreeVec(devnode_);
    fssm_ = nullptr;
    devnode_ = nullptr;
    port_ = nullptr;
    life_.reset();
}

}  // namespace host
