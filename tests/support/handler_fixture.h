// HandlerTest: a fixture for tests that drive the real handler process
// through DOS packets on drive 0 of the hosted "d64.device".
//
// SetUp: the test clock (time stands still until AdvanceSeconds), the lock
// handler running, no input events or requesters recorded, every requester
// answered "Abort All" (tests that want another answer call
// host::SetAnswerer), drive 0 empty with its faults and counters cleared.
// TearDown: shuts down a handler still running, stops the lock handler,
// empties the drive and expects every AllocVec block made during the test
// to be freed again.
//
// Typical use:
//   TEST_F(HandlerTest, Something) {
//       Insert(testkit::BlankImage("work"));
//       ASSERT_TRUE(Start());
//       EXPECT_TRUE(client().IsFileSystem());
//       ...
//       AdvanceSeconds(1);            // the write-back has run
//       auto bytes = DiskImage();     // what the drive now holds
//   }
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "host/client.h"
#include "host/disk_device.h"
#include "host/mount.h"

namespace testkit {

class HandlerTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // Put a medium into drive 0 (before Start, or while running: a disk
    // change). Fails the test when the drive refuses the image.
    void Insert(const std::vector<uint8_t>& image, bool readOnly = false);
    void InsertFile(const std::string& path, bool readOnly = false);
    void Eject();

    // Mount the handler (ombrel::_start) on drive 0 and, when its start-up
    // succeeds, make client() for it and wait until the disk in the drive
    // has been taken in. Returns whether start-up succeeded;
    // mount().StartRes2() holds the error otherwise. Send the shutdown only
    // through Stop() or mount().Shutdown(): the mount must see it.
    bool Start(host::MountOptions options = {});
    // Send the shutdown request and wait for the process to end; its res1
    // (res2 in *res2). The client goes with the handler.
    SIPTR Stop(SIPTR* res2 = nullptr);
    bool Running() const { return mount_ && mount_->Running(); }
    // Stop, and release the mount (its device node and start-up message) so
    // that allocation counts can be compared.
    void Unmount();

    // Advance the test clock, then make sure the handler has served what
    // fell due (the write-back) before returning.
    void AdvanceSeconds(double seconds);
    // Returns once every signal the handler had before the call is served.
    void Sync();
    // Until idle loading has tried every block and stopped the motor (a
    // generous bound, so a slow machine only makes the test slower): every
    // block is then in memory unless its one idle read failed, and a
    // write-back updates the device.
    void WaitUntilLoaded();

    // The bytes drive 0 holds now (683 * 256; empty when no disk is in).
    std::vector<uint8_t> DiskImage() const;
    host::DiskDrive& drive() const { return host::Drive(0); }
    host::DosClient& client() { return *client_; }
    host::Mount& mount() { return *mount_; }

private:
    std::unique_ptr<host::Mount> mount_;
    std::unique_ptr<host::DosClient> client_;
    long allocations_ = 0;
};

}  // namespace testkit
