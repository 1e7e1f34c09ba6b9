// timer.device on the test clock (and once on the real one), through exec;
// then on the real clock in a cooperative run, where the scheduler thread
// serves the timer instead of a thread of its own.
#include <dirent.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/system.h"
#include "host/timer_device.h"
#include "platform/devices.h"

namespace {

class TimerDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::UseTestClock();
        exec_ = host::Exec();
        port_ = exec_->CreateMsgPort();
        ASSERT_NE(port_, nullptr);
    }

    void TearDown() override {
        for (TimeRequest* request : requests_) {
            if (!exec_->CheckIO(Io(request))) {
                exec_->AbortIO(Io(request));
                exec_->WaitIO(Io(request));
            }
            exec_->CloseDevice(Io(request));
            exec_->DeleteIORequest(Io(request));
        }
        exec_->DeleteMsgPort(port_);
        host::UseRealClock();
    }

    static IORequest* Io(TimeRequest* request) { return reinterpret_cast<IORequest*>(request); }

    TimeRequest* Open(ULONG unit = UNIT_VBLANK) {
        auto* request = reinterpret_cast<TimeRequest*>(exec_->CreateIORequest(port_, sizeof(TimeRequest)));
        EXPECT_NE(request, nullptr);
        EXPECT_EQ(exec_->OpenDevice("timer.device", unit, Io(request), 0), 0);
        requests_.push_back(request);
        return request;
    }

    void Start(TimeRequest* request, ULONG secs, ULONG micros) {
        request->tr_node.io_Command = TR_ADDREQUEST;
        request->tr_time = TimeVal{secs, micros};
        exec_->SendIO(Io(request));
    }

    ExecIFace* exec_ = nullptr;
    MsgPort* port_ = nullptr;
    std::vector<TimeRequest*> requests_;
};

TEST_F(TimerDeviceTest, CompletesWhenTheTestClockReachesTheTime) {
    TimeRequest* request = Open();
    Start(request, 1, 0);
    EXPECT_EQ(host::PendingTimerRequests(), 1);
    host::AdvanceClock(999'999);
    EXPECT_EQ(exec_->CheckIO(Io(request)), nullptr);
    EXPECT_EQ(exec_->GetMsg(port_), nullptr);
    host::AdvanceClock(1);
    EXPECT_EQ(host::PendingTimerRequests(), 0);
    EXPECT_NE(exec_->CheckIO(Io(request)), nullptr) << "replied before AdvanceClock returned";
    EXPECT_EQ(exec_->WaitIO(Io(request)), 0);
}

TEST_F(TimerDeviceTest, CompletesEverythingDueInOrder) {
    TimeRequest* late = Open(UNIT_MICROHZ);
    TimeRequest* early = Open();
    TimeRequest* middle = Open();
    TimeRequest* never = Open();
    Start(late, 3, 0);
    Start(early, 0, 500);
    Start(middle, 2, 999'999);
    Start(never, 10, 0);
    host::AdvanceClock(3'000'000);
    std::vector<Message*> order;
    while (Message* message = exec_->GetMsg(port_)) order.push_back(message);
    EXPECT_EQ(order, (std::vector<Message*>{&early->tr_node.io_Message, &middle->tr_node.io_Message,
                                            &late->tr_node.io_Message}));
    EXPECT_EQ(host::PendingTimerRequests(), 1);
    EXPECT_EQ(exec_->CheckIO(Io(never)), nullptr);
}

TEST_F(TimerDeviceTest, AbortTakesTheRequestBack) {
    TimeRequest* request = Open();
    Start(request, 1, 0);
    exec_->AbortIO(Io(request));
    EXPECT_EQ(exec_->WaitIO(Io(request)), IOERR_ABORTED);
    EXPECT_EQ(host::PendingTimerRequests(), 0);
    host::AdvanceClock(5'000'000);
    EXPECT_EQ(exec_->GetMsg(port_), nullptr) << "an aborted request must not come back";

    // Aborting a request that already completed leaves its result alone.
    Start(request, 0, 10);
    host::AdvanceClock(10);
    exec_->AbortIO(Io(request));
    EXPECT_EQ(exec_->WaitIO(Io(request)), 0);
}

TEST_F(TimerDeviceTest, RealClockCompletesRequests) {
    host::UseRealClock();
    TimeRequest* request = Open();
    Start(request, 0, 2'000);
    EXPECT_EQ(exec_->WaitIO(Io(request)), 0);
    request->tr_time = TimeVal{0, 0};
    EXPECT_EQ(exec_->DoIO(Io(request)), 0);
}

TEST_F(TimerDeviceTest, RefusesShortRequestsUnknownUnitsAndCommands) {
    IORequest* small = exec_->CreateIORequest(port_, sizeof(IORequest));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(exec_->OpenDevice("timer.device", UNIT_VBLANK, small, 0), IOERR_BADLENGTH);
    exec_->DeleteIORequest(small);

    IORequest* request = exec_->CreateIORequest(port_, sizeof(TimeRequest));
    ASSERT_NE(request, nullptr);
    EXPECT_NE(exec_->OpenDevice("timer.device", 7, request, 0), 0);
    exec_->DeleteIORequest(request);

    TimeRequest* open = Open();
    open->tr_node.io_Command = CMD_READ;
    EXPECT_EQ(exec_->DoIO(Io(open)), IOERR_NOCMD);
}

// Every process is a fiber on the test's thread, and the clock is real.
class CooperativeTimerTest : public ::testing::Test {
protected:
    void SetUp() override {
        host::UseCooperativeScheduler();
        ASSERT_TRUE(host::CooperativeSchedulerInUse());
        exec_ = host::Exec();
        port_ = exec_->CreateMsgPort();
        ASSERT_NE(port_, nullptr);
    }

    void TearDown() override {
        for (IORequest* request : requests_) Drop(request);
        exec_->DeleteMsgPort(port_);
        EXPECT_TRUE(host::UseThreadScheduler()) << "a process was left running";
    }

    // A request replied to port, sent at once; Drop it before the port goes.
    IORequest* Send(ULONG secs, ULONG micros, MsgPort* port) {
        IORequest* request = exec_->CreateIORequest(port, sizeof(TimeRequest));
        EXPECT_NE(request, nullptr);
        EXPECT_EQ(exec_->OpenDevice("timer.device", UNIT_MICROHZ, request, 0), 0);
        auto* timed = reinterpret_cast<TimeRequest*>(request);
        timed->tr_node.io_Command = TR_ADDREQUEST;
        timed->tr_time = TimeVal{secs, micros};
        exec_->SendIO(request);
        return request;
    }

    // A request replied to the test's own port, dropped at the end.
    IORequest* Send(ULONG secs, ULONG micros) {
        requests_.push_back(Send(secs, micros, port_));
        return requests_.back();
    }

    // Takes the request back unless it completed, and frees it.
    void Drop(IORequest* request) {
        if (!exec_->CheckIO(request)) exec_->AbortIO(request);
        exec_->WaitIO(request);
        exec_->CloseDevice(request);
        exec_->DeleteIORequest(request);
    }

    ExecIFace* exec_ = nullptr;
    MsgPort* port_ = nullptr;
    std::vector<IORequest*> requests_;
};

long ThreadsOfThisProcess() {
    long count = 0;
    if (DIR* tasks = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(tasks)) count += entry->d_name[0] != '.';
        closedir(tasks);
    }
    return count;
}

// Run in a fresh process, where no earlier test has started a timer thread:
// two fibers wait for their requests, the later one sent first, and both
// come back in time order with no thread added.
TEST_F(CooperativeTimerTest, RequestsCompleteWithoutAThreadOfTheirOwn) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            long before = ThreadsOfThisProcess();
            std::vector<int> order;
            // A fiber that waits micros on a port of its own, then notes mark.
            auto waiter = [&](const char* name, ULONG micros, int mark) {
                return host::StartProcess(name, [&, micros, mark] {
                    MsgPort* own = exec_->CreateMsgPort();
                    IORequest* request = Send(0, micros, own);
                    exec_->WaitIO(request);
                    order.push_back(mark);
                    Drop(request);
                    exec_->DeleteMsgPort(own);
                });
            };
            host::ProcessHandle* later = waiter("later", 3000, 2);
            host::ProcessHandle* sooner = waiter("sooner", 1000, 1);
            host::JoinProcess(later);
            host::JoinProcess(sooner);
            long after = ThreadsOfThisProcess();
            std::exit(order == std::vector<int>{1, 2} && after == before ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// The scheduler sleeps until the deadline it knows; a request from another
// thread that falls due sooner must wake it, not wait for the later one.
TEST_F(CooperativeTimerTest, AnEarlierRequestFromAnotherThreadWakesTheSleepingScheduler) {
    IORequest* later = Send(5, 0);
    MsgPort* soonerPort = exec_->CreateMsgPort();
    IORequest* sooner = nullptr;
    std::thread other([&] {
        // Give the scheduler time to fall asleep on the later deadline.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sooner = Send(0, 1000, soonerPort);
    });
    exec_->WaitPort(soonerPort);
    EXPECT_EQ(exec_->CheckIO(later), nullptr) << "the scheduler slept until the later deadline";
    other.join();
    Drop(sooner);
    exec_->DeleteMsgPort(soonerPort);
}

// A fiber that looks at its signals instead of waiting never lets the
// scheduler sleep; the timer must fire all the same.
TEST_F(CooperativeTimerTest, ARequestCompletesWhileAFiberPollsItsSignals) {
    bool completed = false;
    host::ProcessHandle* poller = host::StartProcess("poller", [&] {
        MsgPort* own = exec_->CreateMsgPort();
        IORequest* request = Send(0, 1000, own);
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exec_->CheckIO(request) && std::chrono::steady_clock::now() < giveUp) exec_->SetSignal(0, 0);
        completed = exec_->CheckIO(request) != nullptr;
        Drop(request);
        exec_->DeleteMsgPort(own);
    });
    host::JoinProcess(poller);
    EXPECT_TRUE(completed);
}

// Sleeping until a far deadline is sleeping, not looking at the clock.
TEST_F(CooperativeTimerTest, AnIdleWaitWithARequestPendingTakesNoCpu) {
    auto cpuMicros = [] {
        timespec t{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
        return long(t.tv_sec) * 1000000 + t.tv_nsec / 1000;
    };
    IORequest* far = Send(10, 0);
    Task* self = exec_->FindTask(nullptr);
    BYTE bit = exec_->AllocSignal(-1);
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        exec_->Signal(self, ULONG(1) << bit);
    });
    long before = cpuMicros();
    EXPECT_EQ(exec_->Wait(ULONG(1) << bit), ULONG(1) << bit);
    long used = cpuMicros() - before;
    late.join();
    exec_->FreeSignal(bit);
    EXPECT_EQ(exec_->CheckIO(far), nullptr);
    EXPECT_LT(used, 20000) << "microseconds of CPU over 200 ms of waiting";
}

// Requests still waiting when the run goes back to a thread per process
// are served by the timer's thread from then on.
TEST_F(CooperativeTimerTest, RequestsPendingWhenTheSchedulerIsLeftStillComplete) {
    IORequest* request = Send(0, 2000);
    ASSERT_TRUE(host::UseThreadScheduler());
    auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!exec_->CheckIO(request) && std::chrono::steady_clock::now() < giveUp) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_NE(exec_->CheckIO(request), nullptr);
    host::UseCooperativeScheduler();
}

}  // namespace

namespace {

// Sends, sometimes takes back at once, and waits for timer requests on a
// port of the calling process, `rounds` times; false when a request came
// back with neither success nor "aborted".
bool TimerRounds(ExecIFace* exec, int rounds, int seed) {
    MsgPort* own = exec->CreateMsgPort();
    IORequest* request = exec->CreateIORequest(own, sizeof(TimeRequest));
    bool sound = exec->OpenDevice("timer.device", UNIT_MICROHZ, request, 0) == 0;
    auto* timed = reinterpret_cast<TimeRequest*>(request);
    for (int i = 0; i < rounds && sound; ++i) {
        timed->tr_node.io_Command = TR_ADDREQUEST;
        timed->tr_time = TimeVal{0, ULONG((i + seed) % 3) * 500};
        exec->SendIO(request);
        if ((i + seed) % 4 == 0) exec->AbortIO(request);
        BYTE error = exec->WaitIO(request);
        sound = error == 0 || error == IOERR_ABORTED;
    }
    exec->CloseDevice(request);
    exec->DeleteIORequest(request);
    exec->DeleteMsgPort(own);
    return sound;
}

}  // namespace

// Fibers and other threads send, abort and wait for requests at once,
// with equal deadlines and deadlines of zero, while the scheduler serves.
TEST_F(CooperativeTimerTest, FibersAndOtherThreadsShareTheTimer) {
    std::atomic<int> threadsDone{0};
    std::atomic<int> threadsSound{0};
    std::vector<std::thread> others;
    for (int t = 0; t < 2; ++t) {
        others.emplace_back([&, t] {
            threadsSound += TimerRounds(exec_, 200, t);
            ++threadsDone;
        });
    }
    bool fibersSound[2] = {false, false};
    host::ProcessHandle* fibers[2];
    for (int f = 0; f < 2; ++f) {
        fibers[f] = host::StartProcess("rounds", [&, f] { fibersSound[f] = TimerRounds(exec_, 200, f + 2); });
    }
    for (host::ProcessHandle* fiber : fibers) host::JoinProcess(fiber);
    // Only this thread serves the timer: it keeps waiting on it until the
    // other threads are done.
    while (threadsDone.load() < 2) TimerRounds(exec_, 1, 1);
    for (std::thread& other : others) other.join();
    EXPECT_TRUE(fibersSound[0] && fibersSound[1]);
    EXPECT_EQ(threadsSound.load(), 2);
}

// Left with requests due and not yet served, and with requests not due,
// and entered again, round after round: every request comes back.
TEST_F(CooperativeTimerTest, LeavingAndEnteringAgainLosesNoRequest) {
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        IORequest* now = Send(0, 0);
        IORequest* soon = Send(0, 500);
        IORequest* later = Send(0, 20000);
        // Past both short deadlines without a switch: nothing served them.
        auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(2);
        while (std::chrono::steady_clock::now() < until) {
        }
        ASSERT_TRUE(host::UseThreadScheduler());
        for (IORequest* request : {now, soon, later}) EXPECT_EQ(exec_->WaitIO(request), 0);
        host::UseCooperativeScheduler();
        ASSERT_TRUE(host::CooperativeSchedulerInUse());
        IORequest* again = Send(0, 1000);
        EXPECT_EQ(exec_->WaitIO(again), 0);
    }
}

// Two fibers that hand the thread to each other by signals keep the run
// queue from ever emptying, so the scheduler never sleeps; a request of
// one of them must still come back.
TEST_F(CooperativeTimerTest, ARequestCompletesWhileTwoFibersPingPong) {
    bool done = false;
    bool completed = false;
    Task* pinger = nullptr;
    Task* ponger = nullptr;
    const ULONG bit = ULONG(1) << 20;
    host::ProcessHandle* pong = host::StartProcess("pong", [&] {
        ponger = exec_->FindTask(nullptr);
        exec_->AllocSignal(20);
        while (!done) {
            exec_->Wait(bit);
            if (pinger) exec_->Signal(pinger, bit);
        }
    });
    host::ProcessHandle* ping = host::StartProcess("ping", [&] {
        pinger = exec_->FindTask(nullptr);
        exec_->AllocSignal(20);
        MsgPort* own = exec_->CreateMsgPort();
        IORequest* request = Send(0, 1000, own);
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!exec_->CheckIO(request) && std::chrono::steady_clock::now() < giveUp) {
            exec_->Signal(ponger, bit);
            exec_->Wait(bit);
        }
        completed = exec_->CheckIO(request) != nullptr;
        done = true;
        exec_->Signal(ponger, bit);
        Drop(request);
        exec_->DeleteMsgPort(own);
    });
    host::JoinProcess(ping);
    host::JoinProcess(pong);
    EXPECT_TRUE(completed);
}
