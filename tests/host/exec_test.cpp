// The hosted exec: processes, signals, ports, memory, lists, libraries, I/O.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <utility>
#include <mutex>
#include <thread>
#include <vector>

#include "host/device_base.h"
#include "host/system.h"

using namespace host;

namespace {

ExecIFace* E() { return Exec(); }

// Runs body on a fresh process and waits for it to end.
void RunInProcess(const std::function<void()>& body) { JoinProcess(StartProcess("test process", body)); }

// The shift is done in ULONG because bit 31 would run into the sign of an int. Valid bit numbers
// are 0 to 31.
ULONG Bit(int n) { return ULONG(1) << n; }

// The message has to stay the first member: the tests cast between Message and TestMessage
// pointers, which works only while both start at the same address.
struct TestMessage {
    Message msg;
    int value;
};

// The tests of processes, signals, ports and I/O run under both schedulers:
// a host thread per process, and every process a fiber on the test's thread.
enum class Scheduling { kThreads, kFibers };

// The test parameter picks the scheduler, so each TEST_P on this fixture runs twice with the same
// body.
class BothSchedulers : public ::testing::TestWithParam<Scheduling> {
protected:
    // The scheduler is chosen before the test starts a process. The thread scheduler needs no call
    // here, since TearDown goes back to it after each test; the assertion checks that this is so.
    void SetUp() override {
        if (GetParam() == Scheduling::kFibers) UseCooperativeScheduler();
        ASSERT_EQ(CooperativeSchedulerInUse(), GetParam() == Scheduling::kFibers);
    }
    // The switch back is refused while a process is still running, so a test has to join each
    // process it starts.
    void TearDown() override { EXPECT_TRUE(UseThreadScheduler()) << "a process was left running"; }
    // For the few expectations that differ between the two schedulers.
    bool Fibers() const { return GetParam() == Scheduling::kFibers; }
};

// Gives the two runs readable suffixes in the test names instead of the indexes 0 and 1.
std::string SchedulingName(const ::testing::TestParamInfo<Scheduling>& info) {
    return info.param == Scheduling::kFibers ? "Fibers" : "Threads";
}

// Used once after each suite name. The suites are mostly aliases of one fixture, but each name
// needs an instantiation of its own, or its tests would not run.
#define BOTH_SCHEDULERS(suite) \
    INSTANTIATE_TEST_SUITE_P(, suite, ::testing::Values(Scheduling::kThreads, Scheduling::kFibers), SchedulingName)

using Processes = BothSchedulers;
BOTH_SCHEDULERS(Processes);

// The bit lies below 16, the lowest one that AllocSignal(-1) hands out, so it cannot collide with
// an allocated signal.
constexpr int kBreakBit = 12;  // a system bit every process may wait on

TEST_P(Processes, AreFourByteAlignedProcessNodesFoundByNameAndFromInside) {
    std::atomic<Task*> inside{nullptr};
    // The worker stays in its Wait while the fields are examined. Its process must not end before
    // that, because the pointer from ProcessOf is read directly.
    ProcessHandle* handle = StartProcess("worker one", [&] {
        inside = E()->FindTask(nullptr);
        E()->Wait(Bit(kBreakBit));
    });
    Process* process = ProcessOf(handle);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(process) % 4, 0u);
    EXPECT_EQ(process->pr_Task.tc_Node.ln_Type, NT_PROCESS);
    EXPECT_STREQ(process->pr_Task.tc_Node.ln_Name, "worker one");
    EXPECT_EQ(process->pr_MsgPort.mp_SigTask, &process->pr_Task);
    // Bit 8 is set aside for the process's own port; the signal tests check that AllocSignal
    // refuses it.
    EXPECT_EQ(process->pr_MsgPort.mp_SigBit, 8);
    EXPECT_EQ(process->pr_WindowPtr, nullptr);
    EXPECT_EQ(E()->FindTask("worker one"), &process->pr_Task);
    // It does not matter whether the worker has reached its Wait yet: a signal that comes earlier
    // stays pending and is picked up there.
    E()->Signal(&process->pr_Task, Bit(kBreakBit));
    JoinProcess(handle);
    // After the join the process is gone, so only the addresses are compared and nothing is read
    // through them.
    EXPECT_EQ(inside.load(), &process->pr_Task);
    EXPECT_EQ(E()->FindTask("worker one"), nullptr);
}

TEST_P(Processes, ForeignThreadsGetTheirOwnProcessOnce) {
    // Makes sure the test's own process exists before the allocations are counted; otherwise its
    // creation could be taken for a leak.
    Task* mainTask = E()->FindTask(nullptr);
    EXPECT_EQ(E()->FindTask(nullptr), mainTask);
    long before = OutstandingAllocations();
    // A plain std::thread is given a process at its first exec call and keeps it for later calls.
    // The count after the join shows that the process is released when the thread ends.
    std::thread([&] {
        Task* first = E()->FindTask(nullptr);
        ASSERT_NE(first, nullptr);
        EXPECT_EQ(E()->FindTask(nullptr), first);
        EXPECT_NE(first, mainTask);
        EXPECT_EQ(first->tc_Node.ln_Type, NT_PROCESS);
        // It can wait for replies like any process.
        MsgPort* port = E()->CreateMsgPort();
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->mp_SigTask, first);
        E()->DeleteMsgPort(port);
    }).join();
    EXPECT_EQ(OutstandingAllocations(), before);
}

// Two processes hand a message back and forth; under the cooperative
// scheduler both run on the thread that started them, each as a process of
// its own, and the test's own process takes part as a third.
TEST_P(Processes, PingPongBetweenProcessesKeepsEachItsOwnTaskAndStack) {
    constexpr int kRounds = 2000;
    // The thread that starts both processes. Fibers have to run on it, while under the thread
    // scheduler each process has a thread of its own.
    std::thread::id here = std::this_thread::get_id();
    std::atomic<int> foreignThreads{0};
    std::atomic<int> wrongTask{0};
    ProcessHandle* pong = StartProcess("pong", [&] {
        Task* self = E()->FindTask(nullptr);
        // The cast relies on the task being the first member of Process. The port used is the one
        // built into the process, so ping can reach it through ProcessOf.
        MsgPort* port = &reinterpret_cast<Process*>(self)->pr_MsgPort;
        for (int i = 0; i < kRounds; ++i) {
            // WaitPort returns the first message but leaves it queued, so GetMsg has to follow to
            // take it off the port.
            auto* m = reinterpret_cast<TestMessage*>(E()->WaitPort(port));
            E()->GetMsg(port);
            if (E()->FindTask(nullptr) != self) ++wrongTask;
            if (std::this_thread::get_id() != here) ++foreignThreads;
            m->value += 1;
            // The reply comes last in the round: from then on the message belongs to ping again,
            // which may change or resend it at once.
            E()->ReplyMsg(&m->msg);
        }
    });
    MsgPort* target = &ProcessOf(pong)->pr_MsgPort;
    ProcessHandle* ping = StartProcess("ping", [&] {
        Task* self = E()->FindTask(nullptr);
        MsgPort* reply = E()->CreateMsgPort();
        int local = 0;  // on this process's stack: must survive every switch
        // One message on ping's stack serves all the rounds. That works because ping waits for the
        // reply before it sends again and does not leave until the last reply is in.
        TestMessage m{};
        m.msg.mn_ReplyPort = reply;
        for (int i = 0; i < kRounds; ++i) {
            E()->PutMsg(target, &m.msg);
            E()->WaitPort(reply);
            E()->GetMsg(reply);
            if (E()->FindTask(nullptr) != self) ++wrongTask;
            if (std::this_thread::get_id() != here) ++foreignThreads;
            ++local;
        }
        EXPECT_EQ(local, kRounds);
        EXPECT_EQ(m.value, kRounds);
        E()->DeleteMsgPort(reply);
    });
    // No quit message is needed: both loops run the same number of rounds, so pong ends by itself
    // after its last reply.
    JoinProcess(ping);
    JoinProcess(pong);
    EXPECT_EQ(wrongTask.load(), 0);
    // With fibers no check may have seen another thread; with threads there must have been some.
    // Comparing the two truth values covers both cases in one line.
    EXPECT_EQ(foreignThreads.load() == 0, Fibers());
}

// The mapping of /proc/self/maps that holds address, and the one just below
// it, as "start-end perms" lines.
std::pair<std::string, std::string> MappingAndTheOneBelow(uintptr_t address) {
    // If the file cannot be opened, the loop is skipped and both strings stay empty, which the
    // caller's assertion reports.
    FILE* maps = std::fopen("/proc/self/maps", "r");
    std::string below, found;
    std::string previous;
    uintptr_t previousEnd = 0;
    char line[512];
    while (maps && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        char perms[8] = {};
        if (std::sscanf(line, "%lx-%lx %7s", &start, &end, perms) != 3) continue;
        // The addresses are read as hexadecimal but written here in decimal, and the permissions
        // follow after one space. The guard page test searches for that space.
        std::string entry = std::to_string(start) + "-" + std::to_string(end) + " " + perms;
        // The end address is the first byte after the mapping, so it does not belong to it.
        if (address >= start && address < end) {
            found = entry;
            // The previous mapping counts only if it touches this one. With 0x1000-0x2000 followed
            // by 0x2000-0x5000, an address of 0x3000 finds the second and reports the first as
            // below; with a gap between them, below stays empty.
            if (previousEnd == start) below = previous;
            break;
        }
        previous = entry;
        previousEnd = end;
    }
    if (maps) std::fclose(maps);
    return {found, below};
}

// A process's stack (a fiber's, as a thread's) ends in a page nobody may
// touch, so that running off its end faults at once instead of writing
// over whatever lies below.
TEST_P(Processes, AFibersStackEndsInAGuardPage) {
    std::pair<std::string, std::string> maps;
    // The frame address is taken inside the new process and so lies on that process's stack. The
    // map is read there as well, while the stack still exists.
    RunInProcess([&] { maps = MappingAndTheOneBelow(reinterpret_cast<uintptr_t>(__builtin_frame_address(0))); });
    ASSERT_NE(maps.first, "");
    // The leading space ties the match to the start of the permissions: the stack itself has to be
    // readable and writable, and the mapping below it must allow no access.
    EXPECT_NE(maps.first.find(" rw"), std::string::npos) << maps.first;
    ASSERT_NE(maps.second, "") << "no mapping right below the stack " << maps.first;
    EXPECT_NE(maps.second.find(" ---"), std::string::npos) << maps.second;
}

// The lowest address of the mapping that holds address; 0 when none does.
uintptr_t MappingStart(uintptr_t address) {
    FILE* maps = std::fopen("/proc/self/maps", "r");
    uintptr_t found = 0;
    char line[512];
    while (maps && std::fgets(line, sizeof line, maps)) {
        unsigned long start = 0, end = 0;
        if (std::sscanf(line, "%lx-%lx", &start, &end) == 2 && address >= start && address < end) {
            found = start;
            break;
        }
    }
    if (maps) std::fclose(maps);
    return found;
}

// Makes one frame that reaches reach bytes past the end of the running
// stack and writes at its far end, where memory that is not the guard's is
// mapped first if nothing is there yet.
__attribute__((noinline)) void WriteFarPastTheStack(size_t reach) {
    auto here = reinterpret_cast<uintptr_t>(__builtin_frame_address(0));
    uintptr_t stackEnd = MappingStart(here);
    if (stackEnd == 0) return;
    // Around the far end; refused when something (the guard among others)
    // is mapped there already.
    uintptr_t target = ((stackEnd - reach) & ~uintptr_t(4095)) - 8192;
    mmap(reinterpret_cast<void*>(target), 16384, PROT_READ | PROT_WRITE,
         MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    size_t size = here - stackEnd + reach;
    // Nothing is called while the frame is there: a call would run below it.
    auto* frame = static_cast<volatile char*>(__builtin_alloca(size));
    frame[0] = 1;
}

// A frame larger than a page, as the disk device's run of blocks keeps on
// the stack, cannot step over the guard into the memory below the stack.
TEST_P(Processes, AFrameLargerThanAPageCannotStepOverTheGuard) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RunInProcess([] { WriteFarPastTheStack(48 << 10); }), "") << "the write below the stack went through";
}

// A process that takes the DOS list lock with `flags`, signals `told` with
// `bit` once it has it, and holds it until it gets a break.
ProcessHandle* StartLockHolder(DOSIFace* dos, ULONG flags, Task* told, BYTE bit) {
    return StartProcess("holder", [dos, flags, told, bit] {
        EXPECT_NE(dos->AttemptLockDosList(flags), nullptr);
        E()->Signal(told, Bit(bit));
        E()->Wait(Bit(kBreakBit));
        dos->UnLockDosList(flags);
    });
}

// The DOS list lock belongs to a process, not to a host thread: under the
// cooperative scheduler two processes share one.
TEST_P(Processes, DosListLockHeldByOneProcessIsRefusedToAnother) {
    Library* dosLibrary = E()->OpenLibrary("dos.library", 0);
    auto* dos = static_cast<DOSIFace*>(E()->GetInterface(dosLibrary, "main", 1, nullptr));
    ASSERT_NE(dos, nullptr);
    Task* self = E()->FindTask(nullptr);
    BYTE bit = E()->AllocSignal(-1);
    ProcessHandle* holder = StartLockHolder(dos, LDF_VOLUMES | LDF_READ, self, bit);
    E()->Wait(Bit(bit));  // the holder has the lock
    ProcessHandle* other = StartProcess("other", [&] {
        EXPECT_EQ(dos->AttemptLockDosList(LDF_VOLUMES | LDF_READ), nullptr) << "held by the holder";
        E()->Signal(self, Bit(bit));
    });
    E()->Wait(Bit(bit));
    JoinProcess(other);
    E()->Signal(&ProcessOf(holder)->pr_Task, Bit(kBreakBit));
    JoinProcess(holder);
    E()->FreeSignal(bit);
    EXPECT_NE(dos->AttemptLockDosList(LDF_VOLUMES | LDF_READ), nullptr) << "free again";
    dos->UnLockDosList(LDF_VOLUMES | LDF_READ);
    E()->DropInterface(dos);
    E()->CloseLibrary(dosLibrary);
}

// A process that retries the DOS list lock without ever waiting (as the
// handler does, serving its packets between tries) must let the holder run
// on, or the holder never gets to unlock: here the holder waits for a third
// process, which runs only when the retrying one gives way.
TEST_P(Processes, RetryingTheDosListLockLetsItsHolderFinish) {
    Library* dosLibrary = E()->OpenLibrary("dos.library", 0);
    auto* dos = static_cast<DOSIFace*>(E()->GetInterface(dosLibrary, "main", 1, nullptr));
    ASSERT_NE(dos, nullptr);
    Task* self = E()->FindTask(nullptr);
    BYTE bit = E()->AllocSignal(-1);
    ProcessHandle* holder = StartLockHolder(dos, LDF_VOLUMES | LDF_WRITE, self, bit);
    E()->Wait(Bit(bit));  // the holder has the lock
    constexpr long kGiveUpAfter = 1000000;
    long tries = 0;
    bool locked = false;
    ProcessHandle* retrier = StartProcess("retrier", [&] {
        while (!(locked = dos->AttemptLockDosList(LDF_VOLUMES | LDF_WRITE) != nullptr) && ++tries < kGiveUpAfter) {
        }
        if (locked) dos->UnLockDosList(LDF_VOLUMES | LDF_WRITE);
    });
    ProcessHandle* releaser = StartProcess("releaser", [&] { E()->Signal(&ProcessOf(holder)->pr_Task, Bit(kBreakBit)); });
    JoinProcess(retrier);
    JoinProcess(releaser);
    JoinProcess(holder);
    EXPECT_TRUE(locked) << "refused " << tries << " times while the holder could not run";
    E()->FreeSignal(bit);
    E()->DropInterface(dos);
    E()->CloseLibrary(dosLibrary);
}

// Each process handles its own exceptions: a bare rethrow after a wait
// inside a catch block rethrows what this process caught, not what another
// one caught while it waited.
TEST_P(Processes, ARethrowAfterAWaitRethrowsTheProcesssOwnException) {
    std::atomic<Task*> second{nullptr};
    int firstGot = 0, secondGot = 0;
    bool firstUncaught = true;
    ProcessHandle* first = StartProcess("first", [&] {
        try {
            try {
                throw 1;
            } catch (int) {
                E()->Wait(Bit(kBreakBit));  // the second catches its own meanwhile
                throw;
            }
        } catch (int value) {
            firstGot = value;
        }
        firstUncaught = std::uncaught_exceptions() != 0;
        E()->Signal(second.load(), Bit(kBreakBit));
    });
    Task* firstTask = &ProcessOf(first)->pr_Task;
    ProcessHandle* secondProcess = StartProcess("second", [&] {
        second = E()->FindTask(nullptr);
        try {
            try {
                throw 2;
            } catch (int) {
                E()->Signal(firstTask, Bit(kBreakBit));
                E()->Wait(Bit(kBreakBit));
                throw;
            }
        } catch (int value) {
            secondGot = value;
        }
    });
    JoinProcess(first);
    JoinProcess(secondProcess);
    EXPECT_EQ(firstGot, 1);
    EXPECT_EQ(secondGot, 2);
    EXPECT_FALSE(firstUncaught);
}

// A process waiting for a host file lets the others run: here only
// another process, woken by a host thread, fills the pipe waited for.
// (Should that process never run, the thread fills it after a while, so
// that the test ends and says so.)
TEST_P(Processes, WaitingForAHostFileLetsTheOthersRun) {
    int pipeEnds[2];
    ASSERT_EQ(pipe(pipeEnds), 0);
    ProcessHandle* filler = StartProcess("filler", [&] {
        E()->Wait(Bit(kBreakBit));
        EXPECT_EQ(write(pipeEnds[1], "f", 1), 1);
    });
    std::atomic<bool> waited{false};
    std::thread waker([&] {
        E()->Signal(&ProcessOf(filler)->pr_Task, Bit(kBreakBit));
        for (int i = 0; i < 1000 && !waited; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!waited) {
            EXPECT_EQ(write(pipeEnds[1], "t", 1), 1);
        }
    });
    EXPECT_TRUE(WaitForHostFile(pipeEnds[0], POLLIN, [] { return false; }));
    waited = true;
    char got = 0;
    EXPECT_EQ(read(pipeEnds[0], &got, 1), 1);
    EXPECT_EQ(got, 'f') << "the other process did not run while this one waited";
    waker.join();
    JoinProcess(filler);
    std::atomic<int> asked{0};
    EXPECT_FALSE(WaitForHostFile(pipeEnds[0], POLLIN, [&] { return ++asked > 1; })) << "a cancelled wait";
    close(pipeEnds[0]);
    close(pipeEnds[1]);
}

// Frames reaching the guard's own size and beyond it, where memory below
// the guard is mapped first, still fault at the guard: each page of a
// large frame is touched as it grows, so none is stepped over.
TEST_P(Processes, FramesAsLargeAsTheGuardOrLargerFaultAtIt) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    for (size_t reach : {size_t(128) << 10, (size_t(128) << 10) + 4096, size_t(2) << 20}) {
        EXPECT_DEATH(RunInProcess([reach] { WriteFarPastTheStack(reach); }), "") << "reach " << reach;
    }
}

volatile bool recursionGoesOn = true;  // never cleared: the compiler cannot see the end

__attribute__((noinline)) int RecurseWithoutEnd(int depth) {
    if (!recursionGoesOn) return 0;
    volatile char frame[512];
    frame[0] = char(depth);
    return RecurseWithoutEnd(depth + 1) + frame[0];
}

// Unbounded recursion ends the program at the guard rather than running on
// into the memory below.
TEST_P(Processes, RecursionWithoutEndFaultsAtTheGuard) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RunInProcess([] { RecurseWithoutEnd(0); }), "");
}

// A large frame that fits the stack is not mistaken for an overflow, and the
// next process's stack is untouched by it.
TEST_P(Processes, ALargeFrameWithinTheStackRunsAndLeavesTheOtherStackAlone) {
    bool intact = false;
    ProcessHandle* keeper = StartProcess("keeper", [&] {
        volatile char mark[4096];
        for (size_t i = 0; i < sizeof mark; ++i) mark[i] = char(i * 7);
        E()->Wait(Bit(kBreakBit));
        intact = true;
        for (size_t i = 0; i < sizeof mark; ++i) intact = intact && mark[i] == char(i * 7);
    });
    Task* keeperTask = &ProcessOf(keeper)->pr_Task;
    RunInProcess([&] {
        size_t size = size_t(768) << 10;
        auto* frame = static_cast<volatile char*>(__builtin_alloca(size));
        for (size_t i = 0; i < size; i += 4096) frame[i] = char(0x5a);
        frame[0] = frame[size - 1];
        E()->Signal(keeperTask, Bit(kBreakBit));
    });
    JoinProcess(keeper);
    EXPECT_TRUE(intact);
}

// The record of exceptions being handled holds through several switches
// at several depths: each process's nested catches rethrow its own, an
// exception_ptr taken in one process rethrows in another, and a process
// started while another is inside a catch block handles none. (A thread
// has a record of its own; this is about processes sharing one thread.)
TEST_P(Processes, NestedCatchesAndCapturedExceptionsStayWithTheirProcess) {
    if (!Fibers()) GTEST_SKIP() << "each thread keeps its own record";
    Task* tasks[2] = {nullptr, nullptr};
    int turn = 0;
    std::exception_ptr handedOver;
    std::vector<int> got[2];
    bool freshHandlesNone = false;
    auto body = [&](int me) {
        int base = me ? 100 : 0;
        // Hands the turn to the other process and, unless this is the last
        // hand-over, waits until it comes back.
        auto pass = [&](bool last = false) {
            turn = 1 - me;
            E()->Signal(tasks[1 - me], Bit(kBreakBit));
            while (!last && turn != me) E()->Wait(Bit(kBreakBit));
        };
        while (turn != me) E()->Wait(Bit(kBreakBit));
        try {
            try {
                throw base + 1;
            } catch (int) {
                pass();
                try {
                    throw base + 2;
                } catch (int) {
                    pass();
                    if (me == 0) handedOver = std::current_exception();
                    try {
                        throw;
                    } catch (int inner) {
                        got[me].push_back(inner);
                    }
                    pass();
                }
                if (me == 1) {
                    ProcessHandle* fresh = StartProcess("fresh", [&] { freshHandlesNone = !std::current_exception(); });
                    JoinProcess(fresh);
                }
                pass();
                pass(me == 1);
                throw;
            }
        } catch (int outer) {
            got[me].push_back(outer);
        }
        if (me == 1) {
            try {
                std::rethrow_exception(handedOver);
            } catch (int other) {
                got[me].push_back(other);
            }
        }
    };
    ProcessHandle* first = StartProcess("first", [&] { body(0); });
    ProcessHandle* second = StartProcess("second", [&] { body(1); });
    tasks[0] = &ProcessOf(first)->pr_Task;
    tasks[1] = &ProcessOf(second)->pr_Task;
    JoinProcess(first);
    JoinProcess(second);
    EXPECT_EQ(got[0], (std::vector<int>{2, 1}));
    EXPECT_EQ(got[1], (std::vector<int>{102, 101, 2}));
    EXPECT_TRUE(freshHandlesNone);
}

// An exception that leaves a process's body ends the program, as one that
// leaves a thread's does; it does not unwind into another process.
TEST_P(Processes, AnExceptionLeavingAProcessEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(RunInProcess([] { throw 7; }), "");
}

using Signals = BothSchedulers;
BOTH_SCHEDULERS(Signals);

TEST_P(Signals, AllocationHandsOutHighBitsFirstAndRefusesWhenFull) {
    // A fresh process has all its allocatable bits free, whatever the test's own process has
    // taken. What is allocated here ends with that process.
    RunInProcess([] {
        EXPECT_EQ(E()->AllocSignal(8), -1);  // the process port's bit
        EXPECT_EQ(E()->AllocSignal(3), -1);  // system bits
        // Sixteen bits can be had, 31 down to 16; the next request answers -1.
        for (int expected = 31; expected >= 16; --expected) EXPECT_EQ(E()->AllocSignal(-1), expected);
        EXPECT_EQ(E()->AllocSignal(-1), -1);
        // A port needs a signal bit of its own, so with none left no port can be made.
        EXPECT_EQ(E()->CreateMsgPort(), nullptr);
        E()->FreeSignal(20);
        // The bit is raised while it is free, to show that allocating it clears a leftover signal.
        // Without that, a new owner could wake for an event it had no part in.
        E()->Signal(E()->FindTask(nullptr), Bit(20));
        EXPECT_EQ(E()->AllocSignal(20), 20);
        EXPECT_EQ(E()->SetSignal(0, 0) & Bit(20), 0u) << "a fresh bit starts clear";
    });
}

TEST_P(Signals, SetSignalChangesOnlyMaskedBitsAndReturnsOldState) {
    RunInProcess([] {
        Task* self = E()->FindTask(nullptr);
        E()->Signal(self, Bit(20) | Bit(21));
        // The first argument gives the new values, the second the bits that may change. From 20
        // and 21, bit 21 is cleared and 22 is set, while 20 is outside the mask and stays. The
        // state before the change is returned.
        EXPECT_EQ(E()->SetSignal(Bit(22), Bit(21) | Bit(22)), Bit(20) | Bit(21));
        EXPECT_EQ(E()->SetSignal(0, 0), Bit(20) | Bit(22));
        // Wait returns at once because bit 20 is already pending, and clears only that one; 22 was
        // not asked for and remains.
        EXPECT_EQ(E()->Wait(Bit(20) | Bit(23)), Bit(20));
        EXPECT_EQ(E()->SetSignal(0, 0), Bit(22));
    });
}

// The waiter waits while the test's process waits for it to end: under the
// cooperative scheduler nothing is ready then, so the thread sleeps until
// the signal comes from a thread of its own.
TEST_P(Signals, WaitSleepsUntilAnotherThreadSignalsAndClearsOnlyWhatItReturns) {
    Task* self = E()->FindTask(nullptr);
    BYTE ready = E()->AllocSignal(-1);
    std::atomic<ULONG> woken{0};
    std::atomic<ULONG> leftOver{0};
    ProcessHandle* handle = StartProcess("waiter", [&] {
        E()->AllocSignal(30);
        E()->AllocSignal(29);
        // Sent after both allocations, since allocating a bit clears it: a signal on 29 that came
        // before would be lost and the last expectation would fail.
        E()->Signal(self, Bit(ready));
        woken = E()->Wait(Bit(30));
        leftOver = E()->SetSignal(0, 0);
    });
    Task* waiter = &ProcessOf(handle)->pr_Task;
    E()->Wait(Bit(ready));
    E()->Signal(waiter, Bit(29));  // not waited for: must not wake it
    // Starts at a value the waiter does not store, so a final 0 proves that the late thread really
    // looked and found the waiter still asleep.
    std::atomic<ULONG> wokenEarly{~0u};
    std::thread late([&] {
        // Gives the waiter time to wake wrongly on bit 29. It is still in its Wait when bit 30 is
        // sent, so the task pointer is valid here.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        wokenEarly = woken.load();
        E()->Signal(waiter, Bit(30));
    });
    // The join waits in exec, which gives the waiter its chance to run when both are fibers of one
    // thread.
    JoinProcess(handle);
    late.join();
    E()->FreeSignal(ready);
    EXPECT_EQ(wokenEarly.load(), 0u);
    EXPECT_EQ(woken.load(), Bit(30));
    EXPECT_EQ(leftOver.load(), Bit(29));
}

// A process waiting for a signal from another thread takes no CPU: the
// scheduler thread sleeps, it does not look again and again.
TEST_P(Signals, AnIdleWaitTakesNoCpu) {
    // Measures the CPU time of the calling thread only, in microseconds: seconds times 1000000
    // plus nanoseconds over 1000. Time spent asleep does not count.
    auto cpuMicros = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return long(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    };
    Task* self = E()->FindTask(nullptr);
    BYTE bit = E()->AllocSignal(-1);
    // Another process that waits as well, so the fibers have nothing to run.
    ProcessHandle* idle = StartProcess("idle", [] { E()->Wait(Bit(kBreakBit)); });
    // The signal has to come from outside, because the test's process and the idle one are both
    // waiting and neither can wake the other.
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        E()->Signal(self, Bit(bit));
    });
    long before = cpuMicros();
    EXPECT_EQ(E()->Wait(Bit(bit)), Bit(bit));
    long used = cpuMicros() - before;
    late.join();
    E()->Signal(&ProcessOf(idle)->pr_Task, Bit(kBreakBit));
    JoinProcess(idle);
    E()->FreeSignal(bit);
    // The limit is a tenth of the waiting time. A loop that kept polling would use up to about
    // 200000 microseconds, while a sleeping thread uses next to none.
    EXPECT_LT(used, 20000) << "microseconds of CPU over 200 ms of waiting";
}

using Ports = BothSchedulers;
BOTH_SCHEDULERS(Ports);

TEST_P(Ports, CreatedPortSignalsItsCreatorOnItsOwnBit) {
    // In a fresh process the first allocated bit is 31, which makes the bit numbers expected below
    // predictable.
    RunInProcess([] {
        MsgPort* port = E()->CreateMsgPort();
        ASSERT_NE(port, nullptr);
        EXPECT_EQ(port->mp_Node.ln_Type, NT_MSGPORT);
        EXPECT_EQ(port->mp_Flags & PF_ACTION, PA_SIGNAL);
        EXPECT_EQ(port->mp_SigTask, E()->FindTask(nullptr));
        EXPECT_EQ(port->mp_SigBit, 31);
        TestMessage m{};
        E()->PutMsg(port, &m.msg);
        EXPECT_EQ(m.msg.mn_Node.ln_Type, NT_MESSAGE);
        // PutMsg signals the port's task on the port's bit even though sender and receiver are the
        // same process here. SetSignal with an empty mask only reads the state.
        EXPECT_EQ(E()->SetSignal(0, 0) & Bit(31), Bit(31));
        EXPECT_EQ(E()->WaitPort(port), &m.msg);
        EXPECT_EQ(E()->WaitPort(port), &m.msg) << "WaitPort leaves the message queued";
        EXPECT_EQ(E()->GetMsg(port), &m.msg);
        EXPECT_EQ(E()->GetMsg(port), nullptr);
        E()->DeleteMsgPort(port);
        // Bits are handed out from the top, so getting 31 again shows that the port returned it.
        EXPECT_EQ(E()->AllocSignal(-1), 31) << "deleting the port frees its bit";
    });
}

TEST_P(Ports, ReplyMarksMessagesAndFreesThoseWithoutReplyPort) {
    RunInProcess([] {
        MsgPort* port = E()->CreateMsgPort();
        TestMessage replied{};
        replied.msg.mn_ReplyPort = port;
        TestMessage orphan{};
        // A reply goes to the port named in the message. The orphan names none, so it is only
        // marked as free and is queued nowhere; the port below receives just the one message.
        E()->ReplyMsg(&replied.msg);
        E()->ReplyMsg(&orphan.msg);
        EXPECT_EQ(replied.msg.mn_Node.ln_Type, NT_REPLYMSG);
        EXPECT_EQ(orphan.msg.mn_Node.ln_Type, NT_FREEMSG);
        EXPECT_EQ(E()->GetMsg(port), &replied.msg);
        EXPECT_EQ(E()->GetMsg(port), nullptr);
        E()->DeleteMsgPort(port);
    });
}

// A sender's serial stands for one port only: once that port is deleted,
// neither a port made after it (at its address or not) nor a forged serial
// takes the message.
TEST_P(Ports, PutMsgIfLiveRefusesEveryPortButTheOneOfTheSerial) {
    RunInProcess([] {
        MsgPort* first = E()->CreateMsgPort();
        // The serial has to be fetched while the port lives; zero stands for no live port.
        const uint64_t firstSerial = PortSerial(first);
        ASSERT_NE(firstSerial, 0u);
        E()->DeleteMsgPort(first);
        // This port may get the address the first one had. An address alone could therefore let a
        // stale message through, and the serial is what tells the two apart.
        MsgPort* second = E()->CreateMsgPort();
        MsgPort* third = E()->CreateMsgPort();
        const uint64_t secondSerial = PortSerial(second);
        ASSERT_NE(secondSerial, 0u);
        EXPECT_NE(secondSerial, firstSerial);
        TestMessage m{};
        // Both an outdated serial and zero are refused, and a refusal must leave the message
        // unqueued, as the empty ports below show.
        for (MsgPort* port : {second, third}) {
            EXPECT_FALSE(PutMsgIfLive(port, firstSerial, &m.msg));
            EXPECT_FALSE(PutMsgIfLive(port, 0, &m.msg));
        }
        EXPECT_FALSE(PutMsgIfLive(third, secondSerial, &m.msg)) << "the serial of another live port";
        EXPECT_EQ(E()->GetMsg(second), nullptr);
        EXPECT_EQ(E()->GetMsg(third), nullptr);
        // Only the matching pair of port and serial is accepted, and the message then arrives as
        // with PutMsg.
        EXPECT_TRUE(PutMsgIfLive(second, secondSerial, &m.msg));
        EXPECT_EQ(E()->GetMsg(second), &m.msg);
        E()->DeleteMsgPort(third);
        E()->DeleteMsgPort(second);
        EXPECT_EQ(PortSerial(second), 0u);
    });
}

// Several client threads send numbered messages to a server process, which
// replies each; every client gets all its replies back, in order. The test's
// process waits in exec for the clients, so the server gets to run under
// either scheduler.
TEST_P(Ports, RoundTripsAcrossThreadsLoseNothing) {
    constexpr int kClients = 4;
    constexpr int kMessages = 500;
    ProcessHandle* server = StartProcess("echo server", [&] {
        MsgPort* port = &reinterpret_cast<Process*>(E()->FindTask(nullptr))->pr_MsgPort;
        for (;;) {
            E()->WaitPort(port);
            // Drains the port before waiting again, since several messages may have arrived by the
            // time the server wakes.
            while (Message* m = E()->GetMsg(port)) {
                auto* tm = reinterpret_cast<TestMessage*>(m);
                // A negative value is the request to stop. It is replied to before the server
                // returns, because the test waits for that reply.
                if (tm->value < 0) {
                    E()->ReplyMsg(m);
                    return;
                }
                tm->value += 1;
                E()->ReplyMsg(m);
            }
        }
    });
    MsgPort* target = &ProcessOf(server)->pr_MsgPort;
    Task* self = E()->FindTask(nullptr);
    BYTE doneBit = E()->AllocSignal(-1);
    std::vector<std::thread> clients;
    std::atomic<int> failures{0};
    std::atomic<int> done{0};
    for (int c = 0; c < kClients; ++c) {
        // c is captured by value, because the loop goes on to change it while the thread runs; the
        // rest is shared by reference and outlives the joins.
        clients.emplace_back([&, c] {
            MsgPort* reply = E()->CreateMsgPort();
            // The vector gets its full size up front: the server holds pointers to the elements,
            // so they must not move while messages are under way.
            std::vector<TestMessage> msgs(kMessages);
            for (int i = 0; i < kMessages; ++i) {
                msgs[i].msg.mn_ReplyPort = reply;
                // The values tell client and message apart. Message 3 of client 2 carries 20006
                // and must come back as 20007; the largest offset is 998, so the ranges of the
                // clients do not meet.
                msgs[i].value = c * 10000 + i * 2;
                E()->PutMsg(target, &msgs[i].msg);
            }
            for (int i = 0; i < kMessages; ++i) {
                E()->WaitPort(reply);
                auto* got = reinterpret_cast<TestMessage*>(E()->GetMsg(reply));
                // Comparing the address checks the order of the replies, comparing the value
                // checks that the server handled the message once.
                if (got != &msgs[i] || got->value != c * 10000 + i * 2 + 1) ++failures;
            }
            E()->DeleteMsgPort(reply);
            // Counted before the signal is sent, so that the test sees the new count when it
            // wakes. Signals from several clients can merge into one, which is why the test relies
            // on the counter and not on the number of wake-ups.
            ++done;
            E()->Signal(self, Bit(doneBit));
        });
    }
    while (done.load() < kClients) E()->Wait(Bit(doneBit));
    for (auto& t : clients) t.join();
    E()->FreeSignal(doneBit);
    MsgPort* reply = E()->CreateMsgPort();
    TestMessage quit{};
    quit.msg.mn_ReplyPort = reply;
    quit.value = -1;
    // Sent only after all the clients are joined, so no message of theirs can be left behind when
    // the server ends.
    E()->PutMsg(target, &quit.msg);
    EXPECT_EQ(E()->WaitPort(reply), &quit.msg);
    E()->GetMsg(reply);
    E()->DeleteMsgPort(reply);
    JoinProcess(server);
    EXPECT_EQ(failures.load(), 0);
}

TEST_P(Ports, PublicPortsAreFoundByNameUntilRemoved) {
    MsgPort* port = E()->CreateMsgPort();
    // The port refers to this array by address, so it has to outlive the time the port is public.
    char name[] = "test public port";
    port->mp_Node.ln_Name = name;
    EXPECT_EQ(E()->FindPort(name), nullptr);
    // A name alone does not make a port public; only from this call on does FindPort see it, and
    // only by its full name.
    E()->AddPort(port);
    EXPECT_EQ(E()->FindPort("test public port"), port);
    EXPECT_EQ(E()->FindPort("test public"), nullptr);
    E()->RemPort(port);
    EXPECT_EQ(E()->FindPort(name), nullptr);
    E()->DeleteMsgPort(port);
}

TEST(Memory, ClearedAlignedBlocksAreCountedUntilFreed) {
    long before = OutstandingAllocations();
    std::vector<UBYTE*> blocks;
    // The sizes are partly odd on purpose, so that the 16-byte alignment has to come from the
    // allocator and not from round sizes.
    for (ULONG size : {1u, 7u, 256u, 4380u, 174848u}) {
        auto* b = static_cast<UBYTE*>(E()->AllocVec(size, MEMF_PUBLIC | MEMF_CLEAR));
        ASSERT_NE(b, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
        for (ULONG i = 0; i < size; ++i) ASSERT_EQ(b[i], 0) << "size " << size << " byte " << i;
        blocks.push_back(b);
    }
    // The count goes by blocks, not bytes: five allocations of very different sizes raise it by 5.
    EXPECT_EQ(OutstandingAllocations(), before + 5);
    for (UBYTE* b : blocks) E()->FreeVec(b);
    // Freeing null is allowed and leaves the count as it is, which the next line confirms.
    E()->FreeVec(nullptr);
    EXPECT_EQ(OutstandingAllocations(), before);
}

TEST(Memory, CopyMemCopiesExactlyTheLength) {
    char src[8] = "abcdefg";
    char dst[8] = "-------";
    // Three bytes replace "---" and the fourth stays a dash. A copy rounded up to a whole word
    // would put a "d" there.
    E()->CopyMem(src, dst, 3);
    EXPECT_STREQ(dst, "abc----");
}

// Reads the priorities in list order; the tests use them as labels for the nodes. The walk stops
// at the node without a successor, which is the list's own end marker and not an element.
std::vector<int> Contents(List* list) {
    std::vector<int> out;
    for (Node* n = list->lh_Head; n->ln_Succ; n = n->ln_Succ) out.push_back(n->ln_Pri);
    // The backward links must agree with the forward ones.
    std::vector<int> back;
    // Walks from the tail and puts each value in front, so the result is in forward order again
    // and can be compared directly.
    for (Node* n = list->lh_TailPred; n->ln_Pred; n = n->ln_Pred) back.insert(back.begin(), n->ln_Pri);
    EXPECT_EQ(out, back);
    return out;
}

TEST(Lists, AddRemoveAndRemHeadKeepBothDirectionsLinked) {
    List list;
    Node n[4] = {};
    for (int i = 0; i < 4; ++i) n[i].ln_Pri = BYTE(i);
    // The list is declared without initial values, so it has to be set up before it is read.
    E()->NewList(&list);
    EXPECT_EQ(Contents(&list), std::vector<int>{});
    EXPECT_EQ(E()->RemHead(&list), nullptr);
    // Starting with node 1, putting 0 before it and 2 and 3 behind it uses both ends of the list
    // and still gives 0, 1, 2, 3.
    E()->AddTail(&list, &n[1]);
    E()->AddHead(&list, &n[0]);
    E()->AddTail(&list, &n[2]);
    E()->AddTail(&list, &n[3]);
    EXPECT_EQ(Contents(&list), (std::vector<int>{0, 1, 2, 3}));
    // The removals take a node from the middle, then the last one, then the head until the list is
    // empty, since each position updates different links.
    E()->Remove(&n[2]);
    EXPECT_EQ(Contents(&list), (std::vector<int>{0, 1, 3}));
    E()->Remove(&n[3]);
    EXPECT_EQ(Contents(&list), (std::vector<int>{0, 1}));
    EXPECT_EQ(E()->RemHead(&list), &n[0]);
    EXPECT_EQ(E()->RemHead(&list), &n[1]);
    EXPECT_EQ(E()->RemHead(&list), nullptr);
    EXPECT_EQ(Contents(&list), std::vector<int>{});
}

TEST(Libraries, OpenByNameUpToTheirVersion) {
    struct Case {
        const char* name;
        ULONG version;
        bool opens;
    } cases[] = {
        {"exec.library", 0, true},       {"dos.library", 52, true},
        {"utility.library", 54, true},   {"intuition.library", 52, true},
        {"dos.library", 55, false},      {"graphics.library", 0, false},
        {"DOS.library", 0, false},
    };
    for (const Case& c : cases) {
        // The number is the lowest version the caller accepts: dos.library opens for 52 but not
        // for 55, and 0 accepts any version. Names are compared with regard to case, so
        // "DOS.library" is not found.
        Library* lib = E()->OpenLibrary(c.name, c.version);
        EXPECT_EQ(lib != nullptr, c.opens) << c.name << " " << c.version;
        if (lib) {
            EXPECT_STREQ(lib->lib_Node.ln_Name, c.name);
            EXPECT_EQ(lib->lib_Node.ln_Type, NT_LIBRARY);
        }
        // Called for failed opens as well, so closing a null library has to be harmless.
        E()->CloseLibrary(lib);
    }
}

TEST(Libraries, MainInterfaceVersionOneOnly) {
    Library* utility = E()->OpenLibrary("utility.library", 52);
    Library* intuition = E()->OpenLibrary("intuition.library", 52);
    Library* exec = E()->OpenLibrary("exec.library", 0);
    // A wrong version, an unknown interface name and a null library are each answered with null.
    EXPECT_EQ(E()->GetInterface(utility, "main", 2, nullptr), nullptr);
    EXPECT_EQ(E()->GetInterface(utility, "other", 1, nullptr), nullptr);
    EXPECT_EQ(E()->GetInterface(nullptr, "main", 1, nullptr), nullptr);
    Interface* u = E()->GetInterface(utility, "main", 1, nullptr);
    // The dynamic cast checks the real class of the object, which a static cast in a program would
    // take on trust.
    EXPECT_NE(dynamic_cast<UtilityIFace*>(u), nullptr);
    EXPECT_EQ(u->Data_LibBase, utility);
    Interface* i = E()->GetInterface(intuition, "main", 1, nullptr);
    EXPECT_NE(dynamic_cast<IntuitionIFace*>(i), nullptr);
    Interface* x = E()->GetInterface(exec, "main", 1, nullptr);
    // Exec's interface is one shared object: asking for it gives the same pointer that Exec() and
    // the library base hold.
    EXPECT_EQ(x, Exec());
    EXPECT_EQ(SysBase()->MainInterface, Exec());
    E()->DropInterface(u);
    E()->DropInterface(i);
    E()->DropInterface(x);
    E()->CloseLibrary(utility);
    E()->CloseLibrary(intuition);
    E()->CloseLibrary(exec);
}

// ---- I/O ------------------------------------------------------------------

constexpr UWORD CMD_TEST_FAIL = 100;  // completes with error 42

// Completes every request at once.
class QuickDevice : public HostDevice {
public:
    // Only unit 0 exists. On failure the request is left without a device and the open is not
    // counted.
    BYTE Open(IORequest* request, ULONG unit, ULONG flags) override {
        if (unit != 0) return IOERR_OPENFAIL;
        request->io_Device = this;
        request->io_Unit = nullptr;
        ++opens;
        return 0;
    }
    void Close(IORequest*) override { ++closes; }
    // The request is finished before this call returns, and IOF_QUICK is left as the sender set
    // it, so DoIO can return without a reply passing through the port.
    void BeginIO(IORequest* request) override {
        request->io_Error = request->io_Command == CMD_TEST_FAIL ? 42 : 0;
        CompleteRequest(request);
    }
    // Nothing is ever pending in this device, so there is nothing to abort.
    LONG Abort(IORequest*) override { return 0; }
    int opens = 0;
    int closes = 0;
};

// Keeps every request until a test finishes it, from any thread.
class HoldingDevice : public HostDevice {
public:
    BYTE Open(IORequest* request, ULONG, ULONG) override {
        request->io_Device = this;
        return 0;
    }
    void Close(IORequest*) override {}
    void BeginIO(IORequest* request) override {
        // Clearing the flag tells the sender that the request will be replied to later. It has to
        // happen before the request is put on the list, since another thread may finish it from
        // then on.
        request->io_Flags &= ~IOF_QUICK;
        std::lock_guard<std::mutex> guard(lock);
        kept.push_back(request);
    }
    LONG Abort(IORequest* request) override {
        // Take decides who may complete the request. If it has already been finished, it is no
        // longer on the list and its result stays untouched.
        if (Take(request)) {
            request->io_Error = IOERR_ABORTED;
            CompleteRequest(request);
        }
        return 0;
    }
    // Called from the tests' threads to end a kept request with a chosen error; a request that is
    // not kept is ignored.
    void Finish(IORequest* request, BYTE error) {
        if (!Take(request)) return;
        request->io_Error = error;
        CompleteRequest(request);
    }
    size_t Kept() {
        std::lock_guard<std::mutex> guard(lock);
        return kept.size();
    }

private:
    // Searches and removes under one lock, so of two threads that want the same request only one
    // gets true and completes it. The lock is released before CompleteRequest runs.
    bool Take(IORequest* request) {
        std::lock_guard<std::mutex> guard(lock);
        for (auto it = kept.begin(); it != kept.end(); ++it) {
            if (*it == request) {
                kept.erase(it);
                return true;
            }
        }
        return false;
    }
    // Guards kept, which is touched by the sending process and by the threads that finish
    // requests.
    std::mutex lock;
    std::vector<IORequest*> kept;
};

// The devices are shared by all the tests in the suite, so their counters run on from one test to
// the next; tests compare differences, not totals.
QuickDevice quickDevice;
HoldingDevice holdingDevice;

class Io : public BothSchedulers {
protected:
    // The scheduler is chosen first, so that the port belongs to a process running under it. The
    // allocations are counted before the port is made, because TearDown deletes the port before it
    // compares.
    void SetUp() override {
        BothSchedulers::SetUp();
        RegisterDevice("quick.test", &quickDevice);
        RegisterDevice("holding.test", &holdingDevice);
        before = OutstandingAllocations();
        port = E()->CreateMsgPort();
        ASSERT_NE(port, nullptr);
    }
    // Undoes SetUp backwards. A request that a test did not close shows up here as a leak.
    void TearDown() override {
        E()->DeleteMsgPort(port);
        EXPECT_EQ(OutstandingAllocations(), before);
        BothSchedulers::TearDown();
    }
    // Returns a request that is ready to send and replies to the fixture's port. Each one has to
    // go back through Close.
    IOStdReq* Open(const char* device) {
        auto* r = reinterpret_cast<IOStdReq*>(E()->CreateIORequest(port, sizeof(IOStdReq)));
        EXPECT_EQ(E()->OpenDevice(device, 0, reinterpret_cast<IORequest*>(r), 0), 0);
        return r;
    }
    void Close(IOStdReq* r) {
        E()->CloseDevice(reinterpret_cast<IORequest*>(r));
        E()->DeleteIORequest(reinterpret_cast<IORequest*>(r));
    }
    // An IOStdReq begins with the fields of an IORequest, so the exec calls can take it under the
    // shorter type.
    static IORequest* Io_(IOStdReq* r) { return reinterpret_cast<IORequest*>(r); }
    long before = 0;
    MsgPort* port = nullptr;
};

BOTH_SCHEDULERS(Io);

TEST_P(Io, CreateIORequestAllocatesExactlyTheClearedSize) {
    EXPECT_EQ(E()->CreateIORequest(nullptr, 56), nullptr);
    // The second size matches no structure, to show that the length comes from the caller and is
    // cleared to its last byte.
    for (ULONG size : {ULONG(sizeof(IOStdReq)), ULONG(sizeof(IORequest)) + 16}) {
        IORequest* r = E()->CreateIORequest(port, size);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->io_Message.mn_ReplyPort, port);
        EXPECT_EQ(r->io_Message.mn_Length, size);
        auto* bytes = reinterpret_cast<UBYTE*>(r);
        // Starts behind the message part, which is not all zero: it holds the reply port and the
        // length.
        for (ULONG i = sizeof(Message); i < size; ++i) ASSERT_EQ(bytes[i], 0) << i;
        // Never sent: complete, and waiting for it returns at once.
        EXPECT_EQ(E()->CheckIO(r), r);
        EXPECT_EQ(E()->WaitIO(r), 0);
        E()->DeleteIORequest(r);
    }
}

TEST_P(Io, OpenDeviceFailsForUnknownNamesAndUnits) {
    IORequest* r = E()->CreateIORequest(port, sizeof(IOStdReq));
    EXPECT_EQ(E()->OpenDevice("no such.device", 0, r, 0), IOERR_OPENFAIL);
    // The error is both returned and stored in the request, and a later successful open resets it
    // to 0.
    EXPECT_EQ(r->io_Error, IOERR_OPENFAIL);
    EXPECT_EQ(E()->OpenDevice("quick.test", 1, r, 0), IOERR_OPENFAIL);
    EXPECT_EQ(r->io_Error, IOERR_OPENFAIL);
    int opens = quickDevice.opens;
    EXPECT_EQ(E()->OpenDevice("quick.test", 0, r, 0), 0);
    EXPECT_EQ(r->io_Error, 0);
    EXPECT_EQ(quickDevice.opens, opens + 1);
    EXPECT_EQ(r->io_Device, &quickDevice);
    int closes = quickDevice.closes;
    E()->CloseDevice(r);
    EXPECT_EQ(quickDevice.closes, closes + 1);
    E()->DeleteIORequest(r);
}

TEST_P(Io, QuickDoIOQueuesNothing) {
    IOStdReq* r = Open("quick.test");
    // The cast gives both elements one type, which the braced list of a range loop needs.
    for (UWORD command : {UWORD(CMD_READ), CMD_TEST_FAIL}) {
        r->io_Command = command;
        BYTE expected = command == CMD_TEST_FAIL ? 42 : 0;
        EXPECT_EQ(E()->DoIO(Io_(r)), expected);
        EXPECT_EQ(r->io_Error, expected);
        // The flag is still set after the call, which means the request was completed on the spot.
        // No reply is queued and the port's signal stays clear, for the failing command too.
        EXPECT_TRUE(r->io_Flags & IOF_QUICK);
        EXPECT_EQ(E()->CheckIO(Io_(r)), Io_(r));
        EXPECT_EQ(E()->GetMsg(port), nullptr);
        EXPECT_EQ(E()->SetSignal(0, 0) & Bit(port->mp_SigBit), 0u);
    }
    Close(r);
}

TEST_P(Io, DoIOWaitsForAKeptRequest) {
    IOStdReq* r = Open("holding.test");
    // DoIO blocks the test's process, so another thread has to finish the request. It waits until
    // the device holds the request, because Finish ignores one that has not arrived yet.
    std::thread finisher([&] {
        while (holdingDevice.Kept() == 0) std::this_thread::yield();
        holdingDevice.Finish(Io_(r), 7);
    });
    EXPECT_EQ(E()->DoIO(Io_(r)), 7);
    finisher.join();
    EXPECT_EQ(E()->GetMsg(port), nullptr) << "DoIO takes the reply off the port";
    Close(r);
}

TEST_P(Io, SendIOCheckIOAndWaitIOFollowTheRequest) {
    IOStdReq* r = Open("holding.test");
    E()->SendIO(Io_(r));
    // SendIO clears the quick flag, so the result comes back as a reply on the port.
    EXPECT_EQ(r->io_Flags, 0);
    EXPECT_EQ(E()->CheckIO(Io_(r)), nullptr);
    // The thread is joined right away, so the request is known to be complete when CheckIO looks.
    std::thread([&] { holdingDevice.Finish(Io_(r), 0); }).join();
    EXPECT_EQ(E()->CheckIO(Io_(r)), Io_(r));
    EXPECT_EQ(E()->WaitIO(Io_(r)), 0);
    // WaitIO has taken the reply off the port; the request could now be sent again or deleted.
    EXPECT_EQ(E()->GetMsg(port), nullptr);
    Close(r);
}

TEST_P(Io, WaitIOTakesOnlyItsOwnRequestAndLeavesTheRestSignalled) {
    IOStdReq* a = Open("holding.test");
    IOStdReq* b = Open("holding.test");
    E()->SendIO(Io_(a));
    E()->SendIO(Io_(b));
    std::thread finisher([&] {
        // b is finished first although a is awaited. Its reply raises the port's signal and wakes
        // WaitIO, which has to leave that reply queued and go on waiting until a arrives 10 ms
        // later.
        holdingDevice.Finish(Io_(b), 2);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        holdingDevice.Finish(Io_(a), 1);
    });
    EXPECT_EQ(E()->WaitIO(Io_(a)), 1);
    finisher.join();
    // WaitIO used up the signal that b's reply had raised. It has to be set again, or a process
    // that then waits on the port's bit would sleep with a message in the queue.
    EXPECT_EQ(E()->SetSignal(0, 0) & Bit(port->mp_SigBit), Bit(port->mp_SigBit))
        << "the other reply still wakes a Wait on the port";
    EXPECT_EQ(E()->GetMsg(port), &b->io_Message);
    EXPECT_EQ(E()->GetMsg(port), nullptr);
    EXPECT_EQ(E()->WaitIO(Io_(b)), 2) << "already taken with GetMsg: WaitIO just returns";
    Close(a);
    Close(b);
}

TEST_P(Io, AbortIORepliesAKeptRequestAborted) {
    IOStdReq* r = Open("holding.test");
    E()->SendIO(Io_(r));
    EXPECT_EQ(E()->CheckIO(Io_(r)), nullptr);
    E()->AbortIO(Io_(r));
    // The device has given the request up and replied to it, so CheckIO finds it complete and
    // WaitIO returns the abort error.
    EXPECT_EQ(holdingDevice.Kept(), 0u);
    EXPECT_EQ(E()->CheckIO(Io_(r)), Io_(r));
    EXPECT_EQ(E()->WaitIO(Io_(r)), IOERR_ABORTED);
    E()->AbortIO(Io_(r));  // no longer kept: left alone
    EXPECT_EQ(r->io_Error, IOERR_ABORTED);
    EXPECT_EQ(E()->GetMsg(port), nullptr);
    Close(r);
}

}  // namespace
