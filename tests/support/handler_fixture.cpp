/*
 * Runs the handler for a test: SetUp resets the hosted system, Start mounts the handler and
 * connects a client, and TearDown takes it all down and compares allocation counts. Drive 0 is
 * shared global state, so both ends of a test empty it. The handler runs on its own, so the
 * waiting methods use packet round trips to know that it has caught up.
 */
#include "tests/support/handler_fixture.h"

#include <chrono>
#include <thread>

#include "host/dos_list.h"
#include "host/input_device.h"
#include "host/requester.h"
#include "host/system.h"
#include "host/timer_device.h"
#include "packets/packets.h"

namespace testkit {

void HandlerTest::SetUp() {
    host::UseTestClock();
    host::Drive(0).Eject();
    host::Drive(0).ClearFaults();
    host::Drive(0).ResetCounters();
    host::ClearInputEvents();
    host::ClearRequestsShown();
    host::SetAnswerer(host::FixedAnswerer(0));
    // Taken before the lock handler starts and compared after it has stopped, so its allocations
    // must balance too.
    allocations_ = host::OutstandingAllocations();
    host::StartLockHandler();
    host::ClearLockHandlerLog();
}

void HandlerTest::TearDown() {
    Unmount();
    host::StopLockHandler();
    host::Drive(0).Eject();
    host::Drive(0).ClearFaults();
    host::UseRealClock();
    EXPECT_EQ(host::OutstandingAllocations(), allocations_) << "memory left allocated";
}

void HandlerTest::Insert(const std::vector<uint8_t>& image, bool readOnly) {
    // An empty string means the drive took the image. A failed ASSERT leaves only this helper, and
    // the calling test runs on.
    std::string refusal = host::Drive(0).InsertBytes(image, readOnly);
    ASSERT_EQ(refusal, "");
}

void HandlerTest::InsertFile(const std::string& path, bool readOnly) {
    std::string refusal = host::Drive(0).InsertFile(path, readOnly);
    ASSERT_EQ(refusal, "");
}

void HandlerTest::Eject() { host::Drive(0).Eject(); }

bool HandlerTest::Start(host::MountOptions options) {
    Stop();
    mount_ = std::make_unique<host::Mount>();
    // On failure mount_ is kept so that StartRes2() can still be read, but there is no client.
    if (!mount_->Start(ombrel::_start, options)) return false;
    client_ = std::make_unique<host::DosClient>(mount_->Port());
    // The disk in the drive is taken in right after the start-up reply.
    client_->IsFileSystem();
    return true;
}

SIPTR HandlerTest::Stop(SIPTR* res2) {
    SIPTR res1 = 0;
    if (res2) *res2 = 0;
    if (mount_ && mount_->Running()) res1 = mount_->Shutdown(res2);
    // The mount outlives the client here; only Unmount releases it.
    client_.reset();
    return res1;
}

void HandlerTest::Unmount() {
    Stop();
    mount_.reset();
}

void HandlerTest::Sync() {
    // A wake-up may serve packets before the timer and the disk change, so
    // the second round trip is the one that comes after all of them.
    client_->IsFileSystem();
    client_->IsFileSystem();
}

void HandlerTest::WaitUntilLoaded() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        Sync();
        bool all = true;
        // Stops at the first block not yet read; the blocks are numbered 0 to 682.
        for (long b = 0; b < 683 && all; ++b) all = drive().Reads(b) > 0;
        if (all && !drive().MotorOn()) return;
        // Measured in real time, because the test clock stands still during this loop.
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "idle loading did not finish";
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

void HandlerTest::AdvanceSeconds(double seconds) {
    // The clock counts microseconds: 0.5 seconds advances it by 500000.
    host::AdvanceClock(uint64_t(seconds * 1e6));
    if (Running() && client_) Sync();
}

std::vector<uint8_t> HandlerTest::DiskImage() const { return host::Drive(0).Image(); }

}  // namespace testkit
