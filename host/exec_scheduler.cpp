// Hosted exec, cooperative scheduler: processes as fibers on one host
// thread, one run queue, as exec runs its tasks on one CPU.
//
// A packet handed between two host threads costs two sleeps and two wake-ups
// in the kernel; between two fibers it is two stack switches of a few
// instructions each. A fiber runs until it waits: Wait with nothing pending
// switches to the next ready fiber, and Signal (PutMsg, ReplyMsg) to a
// waiting fiber makes it ready. The switch itself happens at the signaller's
// next wait, never inside Signal, because host code signals while it holds
// its own mutexes (a port's lock, a device's interrupt lock, the mount
// helper's) and another fiber on the same thread must not run under them.
//
// Other host threads (test threads, a timer thread left from a run with the
// thread scheduler) signal fibers through a locked incoming list; with no
// fiber ready the scheduler thread sleeps on that list until one comes, so
// an idle program never polls. The timer needs no thread of its own here:
// the scheduler thread sleeps no longer than the earliest timer deadline and
// replies what fell due itself.
#include <cxxabi.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "host/exec_internal.h"
#include "platform/dos.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define OMBREL_ASAN_FIBERS 1
#endif
#if defined(__SANITIZE_THREAD__)
#include <sanitizer/tsan_interface.h>
#define OMBREL_TSAN_FIBERS 1
#endif

// Saves the callee-saved registers, the SSE and x87 control words and the
// stack pointer of the running fiber in *from, and resumes the fiber whose
// stack pointer is to. No system call: the signal mask is the thread's and
// stays as it is.
extern "C" void OmbrelSwitchContext(void** from, void* to);
// First code of a new fiber: its Fiber is in r12 (see NewFiberStack).
extern "C" void OmbrelFiberTrampoline();
extern "C" [[noreturn]] void OmbrelFiberMain(host::Fiber* fiber);

asm(R"(
    .text
    .globl OmbrelSwitchContext
    .type OmbrelSwitchContext, @function
OmbrelSwitchContext:
    .cfi_startproc
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    subq $8, %rsp
    stmxcsr (%rsp)
    fnstcw 4(%rsp)
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    ldmxcsr (%rsp)
    fldcw 4(%rsp)
    addq $8, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .cfi_endproc
    .size OmbrelSwitchContext, .-OmbrelSwitchContext

    .globl OmbrelFiberTrampoline
    .type OmbrelFiberTrampoline, @function
OmbrelFiberTrampoline:
    .cfi_startproc
    .cfi_undefined rip
    movq %r12, %rdi
    call OmbrelFiberMain
    ud2
    .cfi_endproc
    .size OmbrelFiberTrampoline, .-OmbrelFiberTrampoline
    .section .note.GNU-stack,"",@progbits
    .text
)");

namespace host {

// The C++ runtime's record of the exceptions a thread is handling: the
// chain of those caught (what a bare `throw;` rethrows) and the count of
// those thrown and not yet caught. It is the thread's, but every fiber of
// the scheduler thread handles exceptions of its own, so each fiber keeps
// its record while it is switched out. The layout is the runtime's.
struct ExceptionRecord {
    void* caught = nullptr;
    unsigned int uncaught = 0;
};

// One cooperative process: its stack, its saved context while it is not
// running, and how it ends.
struct Fiber {
    void* sp = nullptr;          // saved stack pointer while switched out
    char* mapping = nullptr;     // guard region and stack; NULL for the thread's own stack
    size_t mappingSize = 0;
    std::function<void()> body;  // what the process runs; cleared once run
    Process* process = nullptr;
    HostTask* task = nullptr;
    Fiber* next = nullptr;       // run-queue link (scheduler thread only)
    bool ready = false;          // on the run queue (scheduler thread only)
    Fiber* joiner = nullptr;     // a fiber waiting in JoinFiber (scheduler thread only)
    ExceptionRecord exceptions;  // the fiber's exceptions being handled, while switched out
    std::mutex endLock;          // guards finished for joiners on other threads
    std::condition_variable ended;
    bool finished = false;       // the body returned and the stack is left for good
#if OMBREL_ASAN_FIBERS
    const void* stackBottom = nullptr;
    size_t stackSize = 0;
    void* fakeStack = nullptr;
#endif
#if OMBREL_TSAN_FIBERS
    void* tsanFiber = nullptr;
#endif
};

namespace {

// Usable stack of a fiber. The pages are mapped lazily, so only what a
// process really uses costs memory; the handler and the sanitizers' larger
// frames fit with room to spare.
constexpr size_t kStackSize = size_t(1) << 20;
// Unusable pages below each stack. A frame larger than the guard could
// step over it into whatever is mapped below (another fiber's stack among
// them) without a fault; the program is built to touch every page of a
// large frame as it grows, and the guard also covers code built without
// that, for frames up to its size: the largest frames here (the disk
// device's run of blocks) are below half of it. Address space only: the
// pages are never backed.
constexpr size_t kGuardSize = size_t(128) << 10;

// The scheduler. All but the incoming list belong to the scheduler thread.
struct Scheduler {
    bool active = false;          // chosen with UseCooperativeScheduler
    std::thread::id thread;       // the scheduler thread: the one that chose it
    Fiber home;                   // the scheduler thread's own stack and process
    Fiber* readyHead = nullptr;   // the run queue, first come first run
    Fiber* readyTail = nullptr;
    Fiber* dying = nullptr;       // a fiber whose body returned, until it is switched away from
    Fiber* switchedFrom = nullptr;  // the fiber that ran before the current one
    ExceptionRecord* exceptions = nullptr;  // the scheduler thread's record of exceptions
    long fibers = 0;              // fibers started and not yet joined

    // Signals and new fibers from other threads, under incomingLock.
    std::mutex incomingLock;
    std::condition_variable incomingArrived;
    std::vector<HostTask*> incomingTasks;
    std::vector<Fiber*> incomingFibers;
    bool sleeping = false;        // the scheduler thread waits on incomingArrived
    std::atomic<bool> anyIncoming{false};  // a cheap look before taking the lock
    // When the timer's earliest request falls due (steady microseconds,
    // kNoDeadline: none), set by the timer device under incomingLock and
    // read without it by the scheduler thread for a cheap look.
    std::atomic<uint64_t> timerDeadline{kNoDeadline};
    bool servesTimer = false;     // a cooperative run takes deadlines (under incomingLock)
};
Scheduler& Sched() {
    static auto* scheduler = new Scheduler;
    return *scheduler;
}

// The fiber running on this thread; set only on the scheduler thread.
thread_local Fiber* running = nullptr;

void PushReady(Fiber* fiber) {
    Scheduler& s = Sched();
    if (fiber->ready) return;
    fiber->ready = true;
    fiber->task->waiting = false;
    fiber->next = nullptr;
    if (s.readyTail) {
        s.readyTail->next = fiber;
    } else {
        s.readyHead = fiber;
    }
    s.readyTail = fiber;
}

Fiber* PopReady() {
    Scheduler& s = Sched();
    Fiber* fiber = s.readyHead;
    if (!fiber) return nullptr;
    s.readyHead = fiber->next;
    if (!s.readyHead) s.readyTail = nullptr;
    fiber->next = nullptr;
    fiber->ready = false;
    return fiber;
}

bool Wakes(const HostTask* task) {
    return task->waiting && (task->received.load(std::memory_order_acquire) & task->waitMask) != 0;
}

// Moves what other threads handed in to the run queue.
void DrainIncoming() {
    Scheduler& s = Sched();
    if (!s.anyIncoming.load(std::memory_order_acquire)) return;
    std::lock_guard<std::mutex> guard(s.incomingLock);
    for (Fiber* fiber : s.incomingFibers) PushReady(fiber);
    s.incomingFibers.clear();
    for (HostTask* task : s.incomingTasks) {
        task->incoming = false;
        if (Wakes(task)) PushReady(task->fiber);
    }
    s.incomingTasks.clear();
    s.anyIncoming.store(false, std::memory_order_relaxed);
}

bool TimerDue(uint64_t deadline) { return deadline != kNoDeadline && SteadyMicros() >= deadline; }

// The steady clock as of the last tick. The look at the timer at every
// switch reads this one: a read of memory the kernel keeps, a fifth of the
// cost of the precise clock. It lags by at most a tick, so a deadline is
// never served early; while fibers keep the thread busy it is served up to
// a tick late, and a sleeping scheduler wakes on the precise clock.
uint64_t CoarseMicros() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return uint64_t(now.tv_sec) * 1000000 + uint64_t(now.tv_nsec) / 1000;
}

// Replies the timer requests that fell due, which may make fibers ready.
void ServeTimer() {
    uint64_t deadline = Sched().timerDeadline.load(std::memory_order_relaxed);
    if (deadline != kNoDeadline && CoarseMicros() >= deadline) ServeDueTimerRequests();
}

// Nothing can run: sleeps until another thread hands something in or the
// timer's earliest request falls due; then replies what is due.
void SleepForIncoming() {
    Scheduler& s = Sched();
    std::unique_lock<std::mutex> guard(s.incomingLock);
    while (s.incomingTasks.empty() && s.incomingFibers.empty()) {
        uint64_t deadline = s.timerDeadline.load(std::memory_order_relaxed);
        if (TimerDue(deadline)) {
            guard.unlock();
            ServeDueTimerRequests();
            return;
        }
        s.sleeping = true;
        if (deadline == kNoDeadline) {
            s.incomingArrived.wait(guard);
        } else {
            using namespace std::chrono;
            s.incomingArrived.wait_until(guard, steady_clock::time_point(microseconds(deadline)));
        }
        s.sleeping = false;
    }
}

// How long a process refused something sleeps when nothing else could run:
// long enough not to spin the CPU, short enough that a holder on another
// host thread is not noticeably held up.
constexpr auto kRefusedNap = std::chrono::milliseconds(1);

// As SleepForIncoming, but for kRefusedNap at most.
void NapForIncoming() {
    Scheduler& s = Sched();
    std::unique_lock<std::mutex> guard(s.incomingLock);
    if (!s.incomingTasks.empty() || !s.incomingFibers.empty()) return;
    using namespace std::chrono;
    auto until = steady_clock::now() + kRefusedNap;
    uint64_t deadline = s.timerDeadline.load(std::memory_order_relaxed);
    if (deadline != kNoDeadline) until = std::min(until, steady_clock::time_point(microseconds(deadline)));
    s.sleeping = true;
    s.incomingArrived.wait_until(guard, until);
    s.sleeping = false;
}

// Marks a fiber ended once it no longer runs on its stack, and tells its
// joiner.
void NoteFinished(Fiber* fiber) {
    Fiber* joiner = fiber->joiner;
    // Notified under the lock: a joiner on another thread frees the fiber
    // as soon as it gets the lock back.
    std::lock_guard<std::mutex> guard(fiber->endLock);
    fiber->finished = true;
    fiber->ended.notify_all();
    if (joiner) PushReady(joiner);
}

// Runs on the fiber that was switched to, first thing.
void ArriveOn(Fiber* self) {
#if OMBREL_ASAN_FIBERS
    const void* fromBottom = nullptr;
    size_t fromSize = 0;
    __sanitizer_finish_switch_fiber(self->fakeStack, &fromBottom, &fromSize);
    // The thread's own stack is known only once it has been left.
    Fiber* from = Sched().switchedFrom;
    if (from && !from->mapping) {
        from->stackBottom = fromBottom;
        from->stackSize = fromSize;
    }
#endif
    running = self;
    Scheduler& s = Sched();
    *s.exceptions = self->exceptions;
    if (s.dying && s.dying != self) {
        Fiber* dead = s.dying;
        s.dying = nullptr;
        NoteFinished(dead);
    }
}

void SwitchTo(Fiber* next) {
    Fiber* self = running;
    Sched().switchedFrom = self;
    self->exceptions = *Sched().exceptions;
#if OMBREL_ASAN_FIBERS
    // A fiber that ends passes no place for its fake stack: ASan frees it.
    __sanitizer_start_switch_fiber(Sched().dying == self ? nullptr : &self->fakeStack, next->stackBottom,
                                   next->stackSize);
#endif
#if OMBREL_TSAN_FIBERS
    __tsan_switch_to_fiber(next->tsanFiber, 0);
#endif
    OmbrelSwitchContext(&self->sp, next->sp);
    ArriveOn(self);
}

// The running fiber cannot go on (it waits, or it has ended): runs the next
// ready one, sleeping until there is one. Returns when the caller is run again.
void RunNext() {
    Scheduler& s = Sched();
    for (;;) {
        DrainIncoming();
        ServeTimer();
        if (Fiber* next = PopReady()) {
            if (next != running) SwitchTo(next);
            return;
        }
        if (s.dying == running) {
            // An ended fiber must leave its stack before anyone can free it
            // or be told it ended. The scheduler thread's own fiber takes
            // over; every wait of a fiber looks again at what it waits for
            // when it runs, so an early return there only costs a look.
            SwitchTo(&s.home);
        }
        SleepForIncoming();
    }
}

// The stack of the fiber that ended last, guard and all, kept for the next
// one: a handler started afresh right after one ended (as the tool does
// between its steps) finds the pages its predecessor touched in memory,
// rather than each zero-filled again on first touch. The reservation is
// the same either way.
std::mutex spareStackLock;      // spareStack
char* spareStack = nullptr;     // a mapping of kGuardSize + kStackSize, or null

// A stack mapping with its guard: the spare one, or a fresh reservation
// (only what is used gets memory). Null when there is no room.
char* TakeStackMapping() {
    {
        std::lock_guard<std::mutex> guard(spareStackLock);
        if (spareStack) return std::exchange(spareStack, nullptr);
    }
    size_t size = kGuardSize + kStackSize;
    void* mapping = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK | MAP_NORESERVE,
                         -1, 0);
    if (mapping == MAP_FAILED) return nullptr;
    // The lowest part is the guard: a stack overflow faults there instead of
    // writing over whatever lies below.
    if (mprotect(mapping, kGuardSize, PROT_NONE) != 0) {
        munmap(mapping, size);
        return nullptr;
    }
    return static_cast<char*>(mapping);
}

// Gives an ended fiber's stack back: kept as the spare, or unmapped.
void ReleaseStackMapping(char* mapping) {
    {
        std::lock_guard<std::mutex> guard(spareStackLock);
        if (!spareStack) {
            spareStack = mapping;
            return;
        }
    }
    munmap(mapping, kGuardSize + kStackSize);
}

void* NewFiberStack(Fiber* fiber) {
    size_t size = kGuardSize + kStackSize;
    char* mapping = TakeStackMapping();
    if (!mapping) return nullptr;
    fiber->mapping = mapping;
    fiber->mappingSize = size;
#if OMBREL_ASAN_FIBERS
    fiber->stackBottom = fiber->mapping + kGuardSize;
    fiber->stackSize = kStackSize;
    // The mapping may reuse the addresses of an ended fiber's stack, whose
    // frames ASan still has marked.
    __asan_unpoison_memory_region(fiber->mapping + kGuardSize, kStackSize);
#endif
    // The frame OmbrelSwitchContext pops: control words, r15..r12, rbx,
    // rbp, return address. The trampoline starts with the stack 16-byte
    // aligned, as a call expects.
    auto* top = reinterpret_cast<uintptr_t*>(fiber->mapping + size - 16);
    uintptr_t* frame = top - 8;
    uint32_t mxcsr = 0x1F80;   // the defaults: all exceptions masked, round to nearest
    uint16_t fpucw = 0x037F;
    uint64_t control = uint64_t(mxcsr) | (uint64_t(fpucw) << 32);
    frame[0] = control;
    frame[1] = 0;                                          // r15
    frame[2] = 0;                                          // r14
    frame[3] = 0;                                          // r13
    frame[4] = reinterpret_cast<uintptr_t>(fiber);         // r12
    frame[5] = 0;                                          // rbx
    frame[6] = 0;                                          // rbp
    frame[7] = reinterpret_cast<uintptr_t>(&OmbrelFiberTrampoline);
    return frame;
}

bool OnSchedulerThread() { return running != nullptr; }

}  // namespace

bool FibersInUse() { return Sched().active; }

void BecomeSchedulerThread(Process* home) {
    Scheduler& s = Sched();
    if (s.active) return;
    s.active = true;
    {
        std::lock_guard<std::mutex> guard(s.incomingLock);
        s.servesTimer = true;
    }
    s.thread = std::this_thread::get_id();
    s.exceptions = reinterpret_cast<ExceptionRecord*>(abi::__cxa_get_globals());
    s.home.process = home;
    s.home.task = home->pr_Task.tc_Host;
    s.home.task->fiber = &s.home;
#if OMBREL_TSAN_FIBERS
    s.home.tsanFiber = __tsan_get_current_fiber();
#endif
    running = &s.home;
}

bool LeaveSchedulerThread() {
    Scheduler& s = Sched();
    if (!s.active) return true;
    if (running != &s.home) return false;
    {
        std::lock_guard<std::mutex> guard(s.incomingLock);
        if (s.fibers != 0) return false;
        s.servesTimer = false;
        s.timerDeadline.store(kNoDeadline, std::memory_order_relaxed);
    }
    s.home.task->fiber = nullptr;
    s.home.task = nullptr;
    s.home.process = nullptr;
    running = nullptr;
    s.active = false;
    // Requests still waiting for their time go to the timer's own thread.
    ServeDueTimerRequests();
    return true;
}

Process* RunningFiberProcess() { return running ? running->process : nullptr; }

Fiber* StartFiber(Process* process, std::function<void()> body) {
    auto* fiber = new Fiber;
    fiber->process = process;
    fiber->task = process->pr_Task.tc_Host;
    fiber->body = std::move(body);
    fiber->sp = NewFiberStack(fiber);
    if (!fiber->sp) {
        std::fprintf(stderr, "exec: no memory for the stack of process %s\n", process->pr_Task.tc_Node.ln_Name);
        std::abort();
    }
#if OMBREL_TSAN_FIBERS
    fiber->tsanFiber = __tsan_create_fiber(0);
#endif
    fiber->task->fiber = fiber;
    Scheduler& s = Sched();
    {
        std::lock_guard<std::mutex> guard(s.incomingLock);
        ++s.fibers;
        if (!OnSchedulerThread()) {
            s.incomingFibers.push_back(fiber);
            s.anyIncoming.store(true, std::memory_order_release);
            if (s.sleeping) s.incomingArrived.notify_one();
            return fiber;
        }
    }
    PushReady(fiber);
    return fiber;
}

void JoinFiber(Fiber* fiber) {
    if (OnSchedulerThread()) {
        while (!fiber->finished) {
            fiber->joiner = running;
            running->task->waitMask = 0;  // no signal ends this wait
            running->task->waiting = true;
            RunNext();
        }
        fiber->joiner = nullptr;
    } else {
        std::unique_lock<std::mutex> guard(fiber->endLock);
        fiber->ended.wait(guard, [fiber] { return fiber->finished; });
    }
    Scheduler& s = Sched();
    {
        std::lock_guard<std::mutex> guard(s.incomingLock);
        --s.fibers;
    }
#if OMBREL_TSAN_FIBERS
    __tsan_destroy_fiber(fiber->tsanFiber);
#endif
    ReleaseStackMapping(fiber->mapping);
    fiber->task->fiber = nullptr;
    delete fiber;
}

void SignalFiber(HostTask* task, ULONG signals) {
    if (OnSchedulerThread()) {
        task->received.fetch_or(signals, std::memory_order_release);
        if (Wakes(task)) PushReady(task->fiber);
        return;
    }
    Scheduler& s = Sched();
    // The task lock orders this against SetSignal on the fiber, and keeps
    // the task alive until it is on the list (see ForgetIncoming).
    std::lock_guard<std::mutex> taskGuard(task->lock);
    task->received.fetch_or(signals, std::memory_order_release);
    bool wake;
    {
        std::lock_guard<std::mutex> guard(s.incomingLock);
        if (!task->incoming) {
            task->incoming = true;
            s.incomingTasks.push_back(task);
        }
        s.anyIncoming.store(true, std::memory_order_release);
        wake = s.sleeping;
    }
    if (wake) s.incomingArrived.notify_one();
}

void YieldFiber() {
    if (!OnSchedulerThread()) return;
    DrainIncoming();
    // A fiber busy with background work may keep the thread from sleeping
    // for a long time; the timer still fires on time.
    ServeTimer();
    if (!Sched().readyHead) return;
    PushReady(running);
    RunNext();
}

void GiveWayAfterRefusal() {
    if (!OnSchedulerThread()) return;
    Scheduler& s = Sched();
    DrainIncoming();
    ServeTimer();
    if (!s.readyHead) {
        NapForIncoming();
        DrainIncoming();
        ServeTimer();
    }
    if (!s.readyHead) return;
    PushReady(running);
    RunNext();
}

bool HandTimerDeadline(uint64_t steadyMicros) {
    Scheduler& s = Sched();
    bool wake;
    {
        std::lock_guard<std::mutex> guard(s.incomingLock);
        if (!s.servesTimer) return false;
        uint64_t before = s.timerDeadline.exchange(steadyMicros, std::memory_order_relaxed);
        // A sleeping scheduler waits for the deadline it had; only an
        // earlier one changes when it must wake.
        wake = s.sleeping && steadyMicros < before;
    }
    if (wake) s.incomingArrived.notify_one();
    return true;
}

uint64_t SteadyMicros() {
    using namespace std::chrono;
    return uint64_t(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void ForgetIncoming(HostTask* task) {
    Scheduler& s = Sched();
    std::lock_guard<std::mutex> guard(s.incomingLock);
    if (!task->incoming) return;
    task->incoming = false;
    std::erase(s.incomingTasks, task);
}

ULONG WaitAsFiber(HostTask* task, ULONG signalMask) {
    for (;;) {
        ULONG got = task->received.load(std::memory_order_acquire) & signalMask;
        if (got) {
            task->received.fetch_and(~got);
            return got;
        }
        task->waitMask = signalMask;
        task->waiting = true;
        RunNext();
        task->waiting = false;
    }
}

}  // namespace host

extern "C" [[noreturn]] void OmbrelFiberMain(host::Fiber* fiber) {
    host::ArriveOn(fiber);
    {
        std::function<void()> body = std::move(fiber->body);
        body();
    }
    host::Sched().dying = fiber;
    fiber->task->waiting = false;
    host::RunNext();
    // Nothing switches back to a fiber that has ended.
    std::abort();
}
