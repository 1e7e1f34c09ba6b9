// Hosted exec: processes as threads or fibers, signals and message ports.
#include <sched.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "host/exec_internal.h"
#include "host/system.h"

namespace host {
namespace {

// A Process with the host state behind it, kept together so one free
// releases everything.
struct ProcessRecord {
    Process process{};
    HostTask task;
    std::string name;
};

// Live processes, for FindTask by name. Never destroyed: device threads may
// still signal during program exit.
struct ProcessRegistry {
    std::mutex lock;
    std::vector<ProcessRecord*> records;
};
ProcessRegistry& Processes() {
    static auto* registry = new ProcessRegistry;
    return *registry;
}

// Public ports, found by name.
struct PortRegistry {
    std::mutex lock;
    List ports;
    PortRegistry() { ListInit(&ports); }
};
PortRegistry& PublicPorts() {
    static auto* registry = new PortRegistry;
    return *registry;
}

// Every port between InitPort and ClosePort, with its serial number.
struct LivePorts {
    std::mutex lock;
    std::unordered_map<const MsgPort*, uint64_t> serials;
    uint64_t next = 1;
};
LivePorts& Live() {
    static auto* ports = new LivePorts;
    return *ports;
}

ProcessRecord* NewProcessRecord(const std::string& name) {
    auto* record = new ProcessRecord;
    static_assert(alignof(ProcessRecord) >= 4);
    record->name = name;
    Process* process = &record->process;
    process->pr_Task.tc_Node.ln_Type = NT_PROCESS;
    process->pr_Task.tc_Node.ln_Name = record->name.data();
    process->pr_Task.tc_SigAlloc = kSystemSignals;
    process->pr_Task.tc_Host = &record->task;
    InitPort(&process->pr_MsgPort, &process->pr_Task, kProcessPortSignal);
    process->pr_WindowPtr = nullptr;
    std::lock_guard<std::mutex> guard(Processes().lock);
    Processes().records.push_back(record);
    return record;
}

void FreeProcessRecord(ProcessRecord* record) {
    {
        std::lock_guard<std::mutex> guard(Processes().lock);
        auto& records = Processes().records;
        for (auto it = records.begin(); it != records.end(); ++it) {
            if (*it == record) {
                records.erase(it);
                break;
            }
        }
    }
    ClosePort(&record->process.pr_MsgPort);
    // A Signal in flight holds the task lock; let it finish first.
    { std::lock_guard<std::mutex> guard(record->task.lock); }
    ForgetIncoming(&record->task);
    delete record;
}

thread_local ProcessRecord* currentRecord = nullptr;

// Processes started as threads and not yet joined: the scheduler may change
// only while there are none.
std::atomic<long> threadProcesses{0};

// Owns the process made for a thread not started by StartProcess.
struct AdoptedProcess {
    ProcessRecord* record = nullptr;
    ~AdoptedProcess() {
        if (record) FreeProcessRecord(record);
    }
};
thread_local AdoptedProcess adopted;

HostTask* StateOf(Task* task) { return task ? task->tc_Host : nullptr; }

bool PortSignals(const MsgPort* port) { return (port->mp_Flags & PF_ACTION) == PA_SIGNAL; }

}  // namespace

struct ProcessHandle {
    ProcessRecord* record = nullptr;
    std::thread thread;    // with the thread scheduler
    Fiber* fiber = nullptr;  // with the cooperative one
};

Process* CurrentProcess() {
    if (Process* process = RunningFiberProcess()) return process;
    if (!currentRecord) {
        adopted.record = NewProcessRecord("host thread");
        currentRecord = adopted.record;
    }
    return &currentRecord->process;
}

ProcessHandle* StartProcess(const std::string& name, std::function<void()> body) {
    auto* handle = new ProcessHandle;
    handle->record = NewProcessRecord(name);
    ProcessRecord* record = handle->record;
    if (FibersInUse()) {
        handle->fiber = StartFiber(&record->process, std::move(body));
        return handle;
    }
    ++threadProcesses;
    handle->thread = std::thread([record, body = std::move(body)]() {
        currentRecord = record;
        body();
        currentRecord = nullptr;
    });
    return handle;
}

void UseCooperativeScheduler() {
    if (FibersInUse() || threadProcesses.load() != 0) return;
    BecomeSchedulerThread(CurrentProcess());
}

bool UseThreadScheduler() { return LeaveSchedulerThread(); }

bool CooperativeSchedulerInUse() { return FibersInUse(); }

Process* ProcessOf(ProcessHandle* handle) { return handle ? &handle->record->process : nullptr; }

void JoinProcess(ProcessHandle* handle) {
    if (!handle) return;
    if (handle->fiber) JoinFiber(handle->fiber);
    if (handle->thread.joinable()) {
        handle->thread.join();
        --threadProcesses;
    }
    FreeProcessRecord(handle->record);
    delete handle;
}

void InitPort(MsgPort* port, Task* task, BYTE bit) {
    port->mp_Node.ln_Type = NT_MSGPORT;
    port->mp_Flags = PA_SIGNAL;
    port->mp_SigBit = static_cast<UBYTE>(bit);
    port->mp_SigTask = task;
    ListInit(&port->mp_MsgList);
    port->mp_Host = new HostPort;
    std::lock_guard<std::mutex> guard(Live().lock);
    Live().serials[port] = Live().next++;
}

uint64_t PortSerial(const MsgPort* port) {
    std::lock_guard<std::mutex> guard(Live().lock);
    auto found = Live().serials.find(port);
    return found == Live().serials.end() ? 0 : found->second;
}

bool PutMsgIfLive(MsgPort* port, uint64_t serial, Message* message) {
    // Held while queueing: the port cannot be closed in between.
    std::lock_guard<std::mutex> guard(Live().lock);
    auto found = Live().serials.find(port);
    if (serial == 0 || found == Live().serials.end() || found->second != serial) return false;
    QueueMessage(port, message, NT_MESSAGE);
    return true;
}

void ClosePort(MsgPort* port) {
    if (!port->mp_Host) return;
    {
        std::lock_guard<std::mutex> guard(Live().lock);
        Live().serials.erase(port);
    }
    // A PutMsg or ReplyMsg in flight signals under this lock; wait for it.
    { std::lock_guard<std::mutex> guard(port->mp_Host->lock); }
    delete port->mp_Host;
    port->mp_Host = nullptr;
}

void ReleaseSignal(Task* task, BYTE bit) {
    HostTask* state = StateOf(task);
    if (!state || bit < 0 || bit > 31) return;
    std::lock_guard<std::mutex> guard(state->lock);
    task->tc_SigAlloc &= ~(ULONG(1) << bit);
}

void QueueMessage(MsgPort* port, Message* message, UBYTE type) {
    std::lock_guard<std::mutex> guard(port->mp_Host->lock);
    message->mn_Node.ln_Type = type;
    ListAddTail(&port->mp_MsgList, &message->mn_Node);
    // Signal while the queue is still locked: the receiver may take the
    // message and delete the port the moment the lock is free.
    if (PortSignals(port)) Exec()->Signal(port->mp_SigTask, ULONG(1) << port->mp_SigBit);
}

bool MessagesWaiting(MsgPort* port) {
    std::lock_guard<std::mutex> guard(port->mp_Host->lock);
    return !ListEmpty(&port->mp_MsgList);
}

Task* HostExec::FindTask(CONST_STRPTR name) {
    if (!name) return &CurrentProcess()->pr_Task;
    std::lock_guard<std::mutex> guard(Processes().lock);
    for (ProcessRecord* record : Processes().records) {
        if (record->name == name) return &record->process.pr_Task;
    }
    return nullptr;
}

BYTE HostExec::AllocSignal(BYTE signalNum) {
    Task* task = &CurrentProcess()->pr_Task;
    HostTask* state = StateOf(task);
    std::lock_guard<std::mutex> guard(state->lock);
    BYTE bit = -1;
    if (signalNum < 0) {
        for (BYTE b = 31; b >= 16; --b) {
            if (!(task->tc_SigAlloc & (ULONG(1) << b))) {
                bit = b;
                break;
            }
        }
    } else if (signalNum <= 31 && !(task->tc_SigAlloc & (ULONG(1) << signalNum))) {
        bit = signalNum;
    }
    if (bit < 0) return -1;
    ULONG mask = ULONG(1) << bit;
    task->tc_SigAlloc |= mask;
    state->received.fetch_and(~mask);  // a fresh bit starts clear
    return bit;
}

void HostExec::FreeSignal(BYTE signalNum) {
    if (signalNum < 0) return;
    ReleaseSignal(&CurrentProcess()->pr_Task, signalNum);
}

void HostExec::Signal(Task* task, ULONG signals) {
    HostTask* state = StateOf(task);
    if (!state) return;
    if (state->fiber) {
        SignalFiber(state, signals);
        return;
    }
    std::lock_guard<std::mutex> guard(state->lock);
    state->received.fetch_or(signals, std::memory_order_release);
    // A task that is still spinning sees the bits without being woken.
    if (state->sleeping) state->arrived.notify_all();
}

ULONG HostExec::SetSignal(ULONG newSignals, ULONG signalMask) {
    HostTask* state = StateOf(&CurrentProcess()->pr_Task);
    // A fiber that looks at its signals instead of waiting (the handler
    // while it loads the disk in the background) gives the other ready
    // ones their turn first, as time slicing would: otherwise it would keep
    // the thread until its background work is done.
    if (state->fiber) YieldFiber();
    std::lock_guard<std::mutex> guard(state->lock);
    ULONG old = state->received.load();
    state->received.store((old & ~signalMask) | (newSignals & signalMask));
    return old;
}

namespace {

// How long a waiting task looks for its signals before it sleeps. A packet's
// answer usually comes within a few microseconds; sleeping and being woken
// costs far more than that on both sides. Each look yields the CPU, so a
// sender that shares the CPU with the waiter runs at once.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

void SpinForSignals(HostTask* state, ULONG signalMask) {
    auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
    while ((state->received.load(std::memory_order_acquire) & signalMask) == 0) {
        if (std::chrono::steady_clock::now() >= until) return;
        sched_yield();
    }
}

}  // namespace

ULONG HostExec::Wait(ULONG signalMask) {
    // Nothing could ever wake a wait for no signals: return at once rather
    // than hang the process.
    if (signalMask == 0) return 0;
    HostTask* state = StateOf(&CurrentProcess()->pr_Task);
    if (state->fiber) return WaitAsFiber(state, signalMask);
    SpinForSignals(state, signalMask);
    std::unique_lock<std::mutex> guard(state->lock);
    while ((state->received.load() & signalMask) == 0) {
        state->sleeping = true;
        state->arrived.wait(guard);
        state->sleeping = false;
    }
    ULONG got = state->received.load() & signalMask;
    state->received.fetch_and(~got);
    return got;
}

MsgPort* HostExec::CreateMsgPort() {
    BYTE bit = AllocSignal(-1);
    if (bit < 0) return nullptr;
    auto* port = static_cast<MsgPort*>(AllocBlock(sizeof(MsgPort), MEMF_PUBLIC | MEMF_CLEAR));
    if (!port) {
        FreeSignal(bit);
        return nullptr;
    }
    InitPort(port, &CurrentProcess()->pr_Task, bit);
    return port;
}

void HostExec::DeleteMsgPort(MsgPort* port) {
    if (!port) return;
    ClosePort(port);
    ReleaseSignal(port->mp_SigTask, static_cast<BYTE>(port->mp_SigBit));
    FreeBlock(port);
}

void HostExec::PutMsg(MsgPort* port, Message* message) { QueueMessage(port, message, NT_MESSAGE); }

Message* HostExec::GetMsg(MsgPort* port) {
    std::lock_guard<std::mutex> guard(port->mp_Host->lock);
    Node* node = ListRemHead(&port->mp_MsgList);
    // A message off its port is on no list; WaitIO relies on that.
    if (node) node->ln_Succ = node->ln_Pred = nullptr;
    return reinterpret_cast<Message*>(node);
}

void HostExec::ReplyMsg(Message* message) {
    if (!message) return;
    MsgPort* port = message->mn_ReplyPort;
    if (!port) {
        message->mn_Node.ln_Type = NT_FREEMSG;
        return;
    }
    QueueMessage(port, message, NT_REPLYMSG);
}

Message* HostExec::WaitPort(MsgPort* port) {
    for (;;) {
        {
            std::lock_guard<std::mutex> guard(port->mp_Host->lock);
            if (!ListEmpty(&port->mp_MsgList)) return reinterpret_cast<Message*>(port->mp_MsgList.lh_Head);
        }
        Wait(ULONG(1) << port->mp_SigBit);
    }
}

void HostExec::AddPort(MsgPort* port) {
    if (!port) return;
    std::lock_guard<std::mutex> guard(PublicPorts().lock);
    ListAddTail(&PublicPorts().ports, &port->mp_Node);
}

void HostExec::RemPort(MsgPort* port) {
    if (!port) return;
    std::lock_guard<std::mutex> guard(PublicPorts().lock);
    ListRemove(&port->mp_Node);
}

MsgPort* HostExec::FindPort(CONST_STRPTR name) {
    if (!name) return nullptr;
    std::lock_guard<std::mutex> guard(PublicPorts().lock);
    for (Node* node = PublicPorts().ports.lh_Head; node->ln_Succ; node = node->ln_Succ) {
        if (node->ln_Name && std::strcmp(node->ln_Name, name) == 0) return reinterpret_cast<MsgPort*>(node);
    }
    return nullptr;
}

}  // namespace host
