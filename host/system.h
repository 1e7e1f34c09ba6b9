// The hosted exec: processes as threads or fibers, the system base handed to them,
// memory accounting and fault injection for tests.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "platform/dos.h"
#include "platform/exec.h"

namespace host {

// The system base of the real hosted system and its exec interface.
ExecBase* SysBase();
ExecIFace* Exec();

// A process: a host thread with its own Process structure (signals,
// pr_MsgPort, pr_WindowPtr). Threads not started here (the program's main
// thread, test threads) get a Process of their own on their first call
// that needs one (FindTask(NULL)), so they can send and wait for packets.
//
// Two schedulers, chosen once before any process starts. By default every
// process is a host thread of its own. UseCooperativeScheduler makes the
// calling thread the scheduler thread: from then on every process started
// here is a fiber on that thread with a stack of its own, and the calling
// thread's own process is one of them. A fiber runs until it waits (Wait,
// WaitPort, WaitIO, DoIO, JoinProcess) or looks at its signals with
// SetSignal while others are ready; then the next ready one runs. Signal,
// PutMsg and ReplyMsg make a waiting fiber ready; it runs once the caller
// waits. Other threads may still signal, send to and join fibers, but the
// fibers run only while the scheduler thread waits in exec, so that thread
// must not block on anything else while it expects them to work (the FUSE
// mount, whose callbacks come on threads of their own, keeps the thread
// scheduler). Does nothing while a process started as a thread lives.
void UseCooperativeScheduler();
// Back to a thread per process. False (and nothing changes) while a
// process started with the cooperative scheduler has not been joined or the
// caller is not the scheduler thread.
bool UseThreadScheduler();
bool CooperativeSchedulerInUse();

struct ProcessHandle;
ProcessHandle* StartProcess(const std::string& name, std::function<void()> body);
Process* ProcessOf(ProcessHandle* handle);
// Waits for the body to return, then frees the process.
void JoinProcess(ProcessHandle* handle);

// Ports as senders see them: a port is deleted by its owner whenever it
// likes (a handler at its end), and its memory may then hold another port.
// PortSerial tells one port from every other that ever had its address (0:
// no live port there); PutMsgIfLive queues the message only while that very
// port still exists, and says whether it did.
uint64_t PortSerial(const MsgPort* port);
bool PutMsgIfLive(MsgPort* port, uint64_t serial, Message* message);

// Waits until the host file descriptor fd is ready for events (POLLIN,
// POLLOUT) or reports an error or a hang-up (the read or write that follows
// then says what), letting every other process run meanwhile: under the
// cooperative scheduler the caller waits in exec, so that the handler
// serves its timer (its delayed write-back among it) while a program waits
// for a slow pipe, a FIFO or a terminal. cancelled is asked a few times a
// second, on another thread: true ends the wait, and the call returns
// false. True at once when fd is ready already.
bool WaitForHostFile(int fd, short events, const std::function<bool()>& cancelled);

// Number of AllocVec blocks not yet freed, over all callers.
long OutstandingAllocations();

// Whether messages wait at port, read under the port's lock: for tests that
// watch a queue from another thread.
bool MessagesWaiting(MsgPort* port);

// Fault injection: a plan names exec, dos, utility or intuition calls by
// their function name ("AllocVec", "CreateMsgPort", "OpenLibrary",
// "GetInterface", "OpenDevice", "AllocSignal", "AllocDosObject",
// "AllocDosObjectTags", "AddDosEntry", ...) and fails the Nth call of each
// (counted from 1) made through a system base made from the plan, with the
// failure value the platform gives (NULL, -1, non-zero error). Calls not
// named, and calls made through SysBase(), are never failed.
class FaultPlan {
public:
    // Fail call number n of function name (n >= 1); with always, fail that
    // call and every later one.
    void Fail(const std::string& name, long n, bool always = false);
    // Fail call number n counting every named function of the plan's
    // counters together (an "any allocation" sweep), see CountAs.
    // Calls of name are counted under group as well as under their own name.
    void CountAs(const std::string& name, const std::string& group);
    // True when this call must fail; counts the call.
    bool ShouldFail(const std::string& name);
    // Calls counted so far under name (or group).
    long Calls(const std::string& name) const;
    // Whether any call was failed.
    bool Fired() const;

private:
    struct Rule {
        long n = 0;
        bool always = false;
    };
    mutable std::mutex lock_;
    std::map<std::string, long> calls_;
    std::map<std::string, Rule> rules_;
    std::map<std::string, std::string> groups_;
    bool fired_ = false;
};

// A system base whose exec interface (and the dos, utility and intuition
// interfaces obtained through it) forwards to the real ones except where
// the plan says fail. Free it with FreeFaultySysBase after the process
// that used it has ended.
ExecBase* MakeFaultySysBase(FaultPlan* plan);
void FreeFaultySysBase(ExecBase* base);

}  // namespace host
