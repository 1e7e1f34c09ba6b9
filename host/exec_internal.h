// Host-internal: the pieces of the hosted exec shared by its source files.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "platform/exec.h"

namespace host {
struct Fiber;
}

// Signal state of one task: the bits received so far, and the condition a
// waiting task sleeps on. Signal may come from any thread. received changes
// only under lock; a waiter may read it without the lock while it spins.
// A task run by the cooperative scheduler has a fiber; its received bits
// change under lock when another thread signals, and otherwise only on the
// scheduler thread.
struct HostTask {
    std::mutex lock;
    std::condition_variable arrived;
    std::atomic<ULONG> received{0};
    bool sleeping = false;  // the task sleeps on arrived (under lock)
    // The cooperative scheduler's view: set while the task runs as a fiber
    // on the scheduler thread (NULL: a thread of its own). The wait state
    // belongs to the scheduler thread; incoming is under its list's lock.
    host::Fiber* fiber = nullptr;
    ULONG waitMask = 0;     // what the fiber waits for
    bool waiting = false;   // the fiber waits in Wait or JoinProcess
    bool incoming = false;  // on the scheduler's incoming list
};

// Guards one port's message queue and the ln_Type of messages replied to it.
struct HostPort {
    std::mutex lock;
};

namespace host {

// Bits 0..15 belong to the system; pr_MsgPort signals on this one.
constexpr BYTE kProcessPortSignal = 8;
constexpr ULONG kSystemSignals = 0x0000FFFF;

// The process of the calling thread, made on first use for threads not
// started with StartProcess.
Process* CurrentProcess();

// Prepares a port in place for task, signalling bit; no allocation of the
// port memory itself.
void InitPort(MsgPort* port, Task* task, BYTE bit);
// Releases what InitPort set up, after any PutMsg or ReplyMsg in flight.
void ClosePort(MsgPort* port);
// Clears bit in task's allocated signals, whichever thread calls.
void ReleaseSignal(Task* task, BYTE bit);
// Queues message at port with ln_Type type and signals its task.
void QueueMessage(MsgPort* port, Message* message, UBYTE type);

// The cooperative scheduler (exec_scheduler.cpp). Fibers run on the thread
// that chose it; every other thread stays a thread of its own.
bool FibersInUse();
// Makes the calling thread the scheduler thread, with home as its process.
void BecomeSchedulerThread(Process* home);
// Back to one thread per process; false while a fiber lives.
bool LeaveSchedulerThread();
// The process of the running fiber, or NULL off the scheduler thread.
Process* RunningFiberProcess();
// Starts body as a fiber for process (ready to run), from any thread.
Fiber* StartFiber(Process* process, std::function<void()> body);
// Waits for the fiber's body to return, then frees the fiber.
void JoinFiber(Fiber* fiber);
// Signal and Wait for a task with a fiber.
void SignalFiber(HostTask* task, ULONG signals);
ULONG WaitAsFiber(HostTask* task, ULONG signalMask);
// Lets every other ready fiber run before the calling one goes on.
void YieldFiber();
// For a process refused something another process holds, which will try
// again at once: the others run first. With none ready it sleeps until
// another thread hands something in, the timer falls due or a moment
// passes (the holder may be a host thread of its own), so a retry loop
// neither starves the holder nor spins the CPU. Off the scheduler thread
// it does nothing: a thread's holder runs on its own.
void GiveWayAfterRefusal();
// Takes a task about to be freed off the incoming list, after every Signal
// in flight to it (those hold its lock) has finished.
void ForgetIncoming(HostTask* task);

// A cooperative run has no timer thread: the scheduler thread serves the
// timer itself. The timer device hands over when its earliest request on
// the real clock falls due, in microseconds of the steady clock
// (kNoDeadline: none). With no fiber ready the scheduler sleeps until then
// (or until another thread hands something in), and whenever it finds the
// time passed it calls ServeDueTimerRequests. False: no cooperative
// scheduler runs, and the timer must serve the deadline with its thread.
constexpr uint64_t kNoDeadline = UINT64_MAX;
bool HandTimerDeadline(uint64_t steadyMicros);
// Replies every timer request that is due and hands over the next deadline
// (in timer_device.cpp).
void ServeDueTimerRequests();
// Microseconds of the steady clock, the timeline of those deadlines.
uint64_t SteadyMicros();

// Allocation primitives behind AllocVec and FreeVec.
APTR AllocBlock(ULONG size, ULONG flags);
void FreeBlock(APTR memory);

// List primitives behind the exec list calls.
void ListInit(List* list);
void ListAddHead(List* list, Node* node);
void ListAddTail(List* list, Node* node);
void ListRemove(Node* node);
Node* ListRemHead(List* list);
bool ListEmpty(const List* list);

// The hosted exec interface; its calls are spread over the exec_*.cpp files.
class HostExec final : public ExecIFace {
public:
    APTR AllocVec(ULONG size, ULONG flags) override;
    void FreeVec(APTR memory) override;
    void CopyMem(const void* source, void* dest, ULONG size) override;

    void NewList(List* list) override;
    void AddHead(List* list, Node* node) override;
    void AddTail(List* list, Node* node) override;
    void Remove(Node* node) override;
    Node* RemHead(List* list) override;

    Task* FindTask(CONST_STRPTR name) override;
    BYTE AllocSignal(BYTE signalNum) override;
    void FreeSignal(BYTE signalNum) override;
    void Signal(Task* task, ULONG signals) override;
    ULONG SetSignal(ULONG newSignals, ULONG signalMask) override;
    ULONG Wait(ULONG signalMask) override;

    MsgPort* CreateMsgPort() override;
    void DeleteMsgPort(MsgPort* port) override;
    void PutMsg(MsgPort* port, Message* message) override;
    Message* GetMsg(MsgPort* port) override;
    void ReplyMsg(Message* message) override;
    Message* WaitPort(MsgPort* port) override;
    void AddPort(MsgPort* port) override;
    void RemPort(MsgPort* port) override;
    MsgPort* FindPort(CONST_STRPTR name) override;

    Library* OpenLibrary(CONST_STRPTR name, ULONG version) override;
    void CloseLibrary(Library* library) override;
    Interface* GetInterface(Library* library, CONST_STRPTR name, ULONG version, APTR tags) override;
    void DropInterface(Interface* interface) override;

    IORequest* CreateIORequest(MsgPort* replyPort, ULONG size) override;
    void DeleteIORequest(IORequest* request) override;
    BYTE OpenDevice(CONST_STRPTR name, ULONG unit, IORequest* request, ULONG flags) override;
    void CloseDevice(IORequest* request) override;
    BYTE DoIO(IORequest* request) override;
    void SendIO(IORequest* request) override;
    IORequest* CheckIO(IORequest* request) override;
    LONG AbortIO(IORequest* request) override;
    BYTE WaitIO(IORequest* request) override;
};

}  // namespace host
