// timer.device on the test clock (and once on the real one), through exec.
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

}  // namespace
