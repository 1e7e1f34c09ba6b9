// The lock handler: the process that takes over what a shutting-down
// handler still owns. It keeps the locks handed to it (freed when it
// stops) and answers every other packet with "not mounted", so that the
// senders of packets forwarded to it do not wait for ever.
#include <mutex>

#include "host/dos_internal.h"
#include "host/dos_list.h"
#include "host/system.h"

namespace host {

namespace {

// A private action that tells the lock handler to end; it is never sent by
// anyone but StopLockHandler.
constexpr LONG kStopAction = -3001;

char portName[] = "dos_lock_handler_port";

std::mutex logMutex;
std::vector<Collected> collected;
std::vector<LONG> forwarded;

ProcessHandle* lockHandler = nullptr;
MsgPort* lockHandlerPort = nullptr;

void FreeCollectedLocks() {
    std::lock_guard<std::mutex> guard(logMutex);
    for (const Collected& item : collected) {
        if (item.kind == CMODE_LOCK && item.object) Exec()->FreeVec(reinterpret_cast<void*>(item.object));
    }
    collected.clear();
}

// Answers one packet; true when it was the request to end.
bool Serve(DosPacket* packet, MsgPort* port) {
    if (packet->dp_Type == kStopAction) {
        AnswerPacket(packet, port, DOSTRUE, 0);
        return true;
    }
    if (packet->dp_Type == ACTION_COLLECT) {
        LONG kind = LONG(packet->dp_Arg1);
        if (kind == CMODE_LOCK || kind == CMODE_OBJECT) {
            {
                std::lock_guard<std::mutex> guard(logMutex);
                collected.push_back({kind, packet->dp_Arg2});
            }
            AnswerPacket(packet, port, DOSTRUE, 0);
        } else {
            AnswerPacket(packet, port, 0, ERROR_ACTION_NOT_KNOWN);
        }
        return false;
    }
    {
        std::lock_guard<std::mutex> guard(logMutex);
        forwarded.push_back(LONG(packet->dp_Type));
    }
    AnswerPacket(packet, port, 0, ERROR_DEVICE_NOT_MOUNTED);
    return false;
}

// Serves the process's own port, which its starter made public before the
// process ran: a starter waiting for the process to say it is ready would
// hold the only thread under the cooperative scheduler.
void Run(MsgPort* port) {
    for (bool stop = false; !stop;) {
        Exec()->WaitPort(port);
        while (Message* message = Exec()->GetMsg(port)) {
            if (DosPacket* packet = PacketOf(message)) stop = Serve(packet, port) || stop;
        }
    }
    Exec()->RemPort(port);
    // Packets that came in after the port left the public list.
    while (Message* message = Exec()->GetMsg(port)) {
        if (DosPacket* packet = PacketOf(message)) AnswerPacket(packet, port, 0, ERROR_DEVICE_NOT_MOUNTED);
    }
}

}  // namespace

void StartLockHandler() {
    if (lockHandler) return;
    lockHandler = StartProcess("lock handler", [] {
        Run(&reinterpret_cast<Process*>(Exec()->FindTask(nullptr))->pr_MsgPort);
    });
    lockHandlerPort = &ProcessOf(lockHandler)->pr_MsgPort;
    lockHandlerPort->mp_Node.ln_Name = portName;
    Exec()->AddPort(lockHandlerPort);
}

void StopLockHandler() {
    if (!lockHandler) return;
    DoPacket(lockHandlerPort, kStopAction, 0, 0, 0, 0, nullptr);
    JoinProcess(lockHandler);
    lockHandler = nullptr;
    lockHandlerPort = nullptr;
    FreeCollectedLocks();
}

std::vector<Collected> CollectedObjects() {
    std::lock_guard<std::mutex> guard(logMutex);
    return collected;
}

std::vector<LONG> ForwardedActions() {
    std::lock_guard<std::mutex> guard(logMutex);
    return forwarded;
}

void ClearLockHandlerLog() {
    FreeCollectedLocks();
    std::lock_guard<std::mutex> guard(logMutex);
    forwarded.clear();
}

}  // namespace host
