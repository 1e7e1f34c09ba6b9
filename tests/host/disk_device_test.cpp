// The hosted disk device, driven through exec's device calls as the handler
// drives it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "host/disk_device.h"
#include "host/system.h"
#include "platform/devices.h"
#include "tests/support/d64_image.h"

namespace {

using host::Drive;
using host::kDiskDeviceName;
using host::kImageBlocks;
using host::kImageSize;
using host::kImageSizeWithErrors;
using ::testing::HasSubstr;

constexpr ULONG kUnit = 0;
constexpr ULONG kBlock = 256;

std::vector<uint8_t> FileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

// Writes bytes over one block of the image file as another program would,
// in place; whether all of them went.
bool WriteBlockAsAnotherProgram(const std::string& path, long block, const std::vector<uint8_t>& bytes) {
    int fd = open(path.c_str(), O_WRONLY);
    if (fd < 0) return false;
    bool written = pwrite(fd, bytes.data(), bytes.size(), block * off_t(kBlock)) == ssize_t(bytes.size());
    return close(fd) == 0 && written;
}

// An image whose every block starts with its own number, so a block read
// from the wrong place shows.
std::vector<uint8_t> NumberedImage(size_t size = kImageSize) {
    std::vector<uint8_t> image(size, 0);
    for (long b = 0; b < kImageBlocks; ++b) {
        image[b * kBlock] = uint8_t(b);
        image[b * kBlock + 1] = uint8_t(b >> 8);
        image[b * kBlock + 2] = 0x5A;
    }
    return image;
}

// This process's command name, as /proc tells it.
std::string OwnName() {
    std::vector<uint8_t> comm = FileBytes("/proc/self/comm");
    return std::string(comm.begin(), std::find(comm.begin(), comm.end(), '\n'));
}

using Writes = std::vector<host::DiskDrive::WrittenBlock>;

// The image after the first count of the writes taken, over image.
std::vector<uint8_t> AfterWrites(std::vector<uint8_t> image, const Writes& taken, size_t count) {
    for (size_t i = 0; i < count; ++i)
        std::copy(taken[i].data.begin(), taken[i].data.end(), image.begin() + taken[i].block * kBlock);
    return image;
}

// Replays the device's write calls to the image file over start one block
// at a time: after every block the file must hold the image as it was after
// some prefix of the writes the drive took, each state a prefix no shorter
// than the one before. So a call cut short at any block (a page boundary
// among them) leaves a state the handler's write order allows.
::testing::AssertionResult EveryFileStateIsAPrefix(std::vector<uint8_t> file, const Writes& taken,
                                                  const Writes& calls) {
    std::vector<uint8_t> prefix = file;
    size_t length = 0;
    for (const auto& call : calls) {
        for (size_t i = 0; i * kBlock < call.data.size(); ++i) {
            std::copy_n(call.data.begin() + long(i * kBlock), kBlock, file.begin() + (call.block + long(i)) * kBlock);
            while (prefix != file && length < taken.size()) {
                const auto& next = taken[length++];
                std::copy(next.data.begin(), next.data.end(), prefix.begin() + next.block * kBlock);
            }
            if (prefix != file)
                return ::testing::AssertionFailure() << "block " << call.block + long(i) << " of the call at block "
                                                     << call.block << " leaves a file that no prefix of the writes made";
        }
    }
    return ::testing::AssertionSuccess();
}

class DiskDeviceTest : public ::testing::Test {
protected:
    void SetUp() override {
        ResetDrive();
        char dir[] = "/tmp/disk_device_test.XXXXXX";
        ASSERT_NE(mkdtemp(dir), nullptr);
        dir_ = dir;
        exec_ = host::Exec();
        port_ = exec_->CreateMsgPort();
        ASSERT_NE(port_, nullptr);
        req_ = reinterpret_cast<IOExtTD*>(exec_->CreateIORequest(port_, sizeof(IOExtTD)));
        ASSERT_NE(req_, nullptr);
        ASSERT_EQ(exec_->OpenDevice(kDiskDeviceName, kUnit, Io(), 0), 0);
        // Start every test with the motor at rest and nothing counted.
        ASSERT_EQ(Do(TD_MOTOR, 0, 0), 0);
        Drive(kUnit).ResetCounters();
    }

    void TearDown() override {
        if (req_) {
            if (Io()->io_Device) exec_->CloseDevice(Io());
            exec_->DeleteIORequest(Io());
        }
        if (port_) exec_->DeleteMsgPort(port_);
        ResetDrive();
        if (!dir_.empty()) std::system(("rm -rf " + dir_).c_str());
    }

    static void ResetDrive() {
        Drive(kUnit).Eject();
        Drive(kUnit).ClearFaults();
        Drive(kUnit).ResetCounters();
        Drive(kUnit).SetTransferDelayMicros(0);
        Drive(kUnit).RecordWrites(nullptr);
        Drive(kUnit).RecordFileWrites(nullptr);
    }

    IORequest* Io() { return reinterpret_cast<IORequest*>(req_); }

    std::string TempFile(const std::string& name, const std::vector<uint8_t>& bytes) {
        std::string path = dir_ + "/" + name;
        WriteFile(path, bytes);
        return path;
    }

    // One command; count defaults to the drive's current change count.
    BYTE Do(UWORD command, ULONG offset = 0, ULONG length = 0, void* data = nullptr) {
        return DoCounted(command, Drive(kUnit).ChangeCount(), offset, length, data);
    }

    BYTE DoCounted(UWORD command, ULONG count, ULONG offset = 0, ULONG length = 0, void* data = nullptr) {
        req_->iotd_Req.io_Command = command;
        req_->iotd_Req.io_Flags = 0;
        req_->iotd_Req.io_Offset = offset;
        req_->iotd_Req.io_Length = length;
        req_->iotd_Req.io_Data = data;
        req_->iotd_Req.io_Actual = 0xDEAD;
        req_->iotd_Count = count;
        return exec_->DoIO(Io());
    }

    BYTE ReadBlock(long block, std::vector<uint8_t>& out) {
        out.assign(kBlock, 0);
        return Do(ETD_READ, ULONG(block) * kBlock, kBlock, out.data());
    }

    BYTE WriteBlock(long block, std::vector<uint8_t> data) {
        return Do(ETD_WRITE, ULONG(block) * kBlock, kBlock, data.data());
    }

    ULONG Actual() const { return req_->iotd_Req.io_Actual; }

    ExecIFace* exec_ = nullptr;
    MsgPort* port_ = nullptr;
    IOExtTD* req_ = nullptr;
    std::string dir_;
};

TEST_F(DiskDeviceTest, StatusCommandsFollowTheMedium) {
    ULONG before = Drive(kUnit).ChangeCount();
    ASSERT_EQ(Do(TD_CHANGESTATE), 0);
    EXPECT_NE(Actual(), 0u) << "empty drive";

    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    ASSERT_EQ(Do(TD_CHANGESTATE), 0);
    EXPECT_EQ(Actual(), 0u);
    ASSERT_EQ(Do(TD_CHANGENUM), 0);
    EXPECT_EQ(Actual(), before + 1);
    ASSERT_EQ(Do(TD_PROTSTATUS), 0);
    EXPECT_EQ(Actual(), 0u);

    Drive(kUnit).SetProtected(true);
    ASSERT_EQ(Do(TD_PROTSTATUS), 0);
    EXPECT_NE(Actual(), 0u);
    Drive(kUnit).Eject();
    ASSERT_EQ(Do(TD_CHANGENUM), 0);
    EXPECT_EQ(Actual(), before + 3);

    EXPECT_EQ(Do(0x7777), IOERR_NOCMD);
}

TEST_F(DiskDeviceTest, MotorReportsThePreviousStateAndCountsOffs) {
    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    ASSERT_EQ(Do(TD_MOTOR, 0, 1), 0);
    EXPECT_EQ(Actual(), 0u);
    EXPECT_TRUE(Drive(kUnit).MotorOn());
    ASSERT_EQ(Do(TD_MOTOR, 0, 0), 0);
    EXPECT_EQ(Actual(), 1u);
    EXPECT_FALSE(Drive(kUnit).MotorOn());
    ASSERT_EQ(Do(TD_MOTOR, 0, 0), 0);
    EXPECT_EQ(Actual(), 0u);
    EXPECT_EQ(Drive(kUnit).MotorOffs(), 2);

    // A transfer spins the drive up, as a real one would.
    std::vector<uint8_t> block;
    ASSERT_EQ(ReadBlock(1, block), 0);
    EXPECT_TRUE(Drive(kUnit).MotorOn());
}

TEST_F(DiskDeviceTest, ReadsAndWritesBlocksAtTheirOffsets) {
    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    std::vector<uint8_t> two(2 * kBlock);
    ASSERT_EQ(Do(ETD_READ, 681 * kBlock, 2 * kBlock, two.data()), 0);
    EXPECT_EQ(Actual(), 2 * kBlock);
    EXPECT_EQ(two[0] | two[1] << 8, 681);
    EXPECT_EQ(two[kBlock] | two[kBlock + 1] << 8, 682);

    std::vector<uint8_t> fresh(kBlock, 0xC3);
    ASSERT_EQ(WriteBlock(357, fresh), 0);
    EXPECT_EQ(Actual(), kBlock);
    std::vector<uint8_t> back;
    ASSERT_EQ(ReadBlock(357, back), 0);
    EXPECT_EQ(back, fresh);
    std::vector<uint8_t> image = Drive(kUnit).Image();
    ASSERT_EQ(image.size(), size_t(kImageSize));
    EXPECT_TRUE(std::equal(fresh.begin(), fresh.end(), image.begin() + 357 * kBlock));
    EXPECT_EQ(image[356 * kBlock], uint8_t(356));
    EXPECT_EQ(image[358 * kBlock], uint8_t(358 & 0xFF));
}

TEST_F(DiskDeviceTest, RefusesTransfersOutsideTheBlockGrid) {
    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    std::vector<uint8_t> buffer(4 * kBlock);
    struct Case {
        ULONG offset, length;
    };
    for (Case c : {Case{1, kBlock}, Case{kBlock, 100}, Case{682 * kBlock, 2 * kBlock},
                   Case{683 * kBlock, kBlock}, Case{0xFFFFFF00u, 2 * kBlock}}) {
        for (UWORD command : {UWORD(ETD_READ), UWORD(ETD_WRITE), UWORD(CMD_READ)}) {
            EXPECT_EQ(Do(command, c.offset, c.length, buffer.data()), IOERR_BADLENGTH)
                << "command " << command << " offset " << c.offset << " length " << c.length;
        }
    }
    EXPECT_EQ(Drive(kUnit).TotalReads() + Drive(kUnit).TotalWrites(), 0);
    EXPECT_EQ(Drive(kUnit).Image(), NumberedImage()) << "nothing was written";
}

TEST_F(DiskDeviceTest, ExtendedCommandsWithAStaleChangeCountFail) {
    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    ULONG stale = Drive(kUnit).ChangeCount();
    Drive(kUnit).Eject();
    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    std::vector<uint8_t> block(kBlock, 0x11);
    for (UWORD command : {UWORD(ETD_READ), UWORD(ETD_WRITE), UWORD(ETD_UPDATE), UWORD(ETD_CLEAR)}) {
        EXPECT_EQ(DoCounted(command, stale, 5 * kBlock, kBlock, block.data()), TDERR_DiskChanged)
            << "command " << command;
    }
    EXPECT_EQ(Drive(kUnit).Image(), NumberedImage()) << "the stale write reached the new disk";

    // The current count works; the plain commands carry no count at all.
    ULONG now = Drive(kUnit).ChangeCount();
    EXPECT_EQ(DoCounted(ETD_READ, now, 5 * kBlock, kBlock, block.data()), 0);
    EXPECT_EQ(DoCounted(CMD_READ, stale, 5 * kBlock, kBlock, block.data()), 0);
    EXPECT_EQ(block[0], 5);
}

TEST_F(DiskDeviceTest, EveryTransferFailsWithNoDisk) {
    std::vector<uint8_t> block(kBlock);
    for (UWORD command : {UWORD(ETD_READ), UWORD(ETD_WRITE), UWORD(CMD_READ), UWORD(CMD_WRITE)}) {
        EXPECT_EQ(Do(command, 0, kBlock, block.data()), TDERR_DiskChanged) << "command " << command;
    }
}

ULONG CountCalls(APTR data) {
    static_cast<std::atomic<int>*>(data)->fetch_add(1);
    return 0;
}

TEST_F(DiskDeviceTest, ChangeInterruptFiresOnEveryChangeUntilRemoved) {
    std::atomic<int> calls{0};
    Interrupt change{};
    change.is_Node.ln_Type = NT_INTERRUPT;
    change.is_Data = &calls;
    change.is_Code = CountCalls;

    auto* changeReq = reinterpret_cast<IOExtTD*>(exec_->AllocVec(sizeof(IOExtTD), MEMF_PUBLIC));
    ASSERT_NE(changeReq, nullptr);
    *changeReq = *req_;
    IORequest* changeIo = reinterpret_cast<IORequest*>(changeReq);
    changeReq->iotd_Req.io_Command = TD_ADDCHANGEINT;
    changeReq->iotd_Req.io_Data = &change;
    changeReq->iotd_Req.io_Length = sizeof(Interrupt);
    changeReq->iotd_Req.io_Flags = 0;
    exec_->SendIO(changeIo);
    EXPECT_EQ(exec_->CheckIO(changeIo), nullptr) << "the device keeps the request";

    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    EXPECT_EQ(calls.load(), 1);
    Drive(kUnit).SetProtected(true);
    EXPECT_EQ(calls.load(), 2);
    Drive(kUnit).Eject();
    EXPECT_EQ(calls.load(), 3);
    Drive(kUnit).Eject();  // nothing left to take out: no change
    EXPECT_EQ(calls.load(), 3);
    // From another thread, as a user at the drive would.
    std::thread([] { EXPECT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), ""); }).join();
    EXPECT_EQ(calls.load(), 4);

    changeReq->iotd_Req.io_Command = TD_REMCHANGEINT;
    EXPECT_EQ(exec_->DoIO(changeIo), 0);
    Drive(kUnit).Eject();
    EXPECT_EQ(calls.load(), 4) << "called after removal";
    exec_->FreeVec(changeReq);
}

TEST_F(DiskDeviceTest, ReadOnlyFilesAreProtectedMedia) {
    std::vector<uint8_t> original = NumberedImage();
    std::string locked = TempFile("locked.d64", original);
    ASSERT_EQ(chmod(locked.c_str(), 0444), 0);
    std::string writable = TempFile("open.d64", original);
    struct Case {
        std::string path;
        bool readOnly;
    };
    for (const Case& c : {Case{locked, false}, Case{writable, true}}) {
        SCOPED_TRACE(c.path);
        ASSERT_EQ(Drive(kUnit).InsertFile(c.path, c.readOnly), "");
        EXPECT_TRUE(Drive(kUnit).Protected());
        ASSERT_EQ(Do(TD_PROTSTATUS), 0);
        EXPECT_NE(Actual(), 0u);
        EXPECT_EQ(WriteBlock(3, std::vector<uint8_t>(kBlock, 0xEE)), TDERR_WriteProt);
        Drive(kUnit).SetProtected(false);  // the file still cannot be written
        EXPECT_TRUE(Drive(kUnit).Protected());
        EXPECT_EQ(WriteBlock(3, std::vector<uint8_t>(kBlock, 0xEE)), TDERR_WriteProt);
        EXPECT_EQ(Drive(kUnit).Image(), original);
        Drive(kUnit).Eject();
        EXPECT_EQ(FileBytes(c.path), original);
    }
}

TEST_F(DiskDeviceTest, SetProtectedGuardsAWritableMedium) {
    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    Drive(kUnit).SetProtected(true);
    EXPECT_EQ(WriteBlock(3, std::vector<uint8_t>(kBlock, 0xEE)), TDERR_WriteProt);
    Drive(kUnit).SetProtected(false);
    EXPECT_EQ(WriteBlock(3, std::vector<uint8_t>(kBlock, 0xEE)), 0);
}

TEST_F(DiskDeviceTest, OnlyWritesChangeTheImageFile) {
    std::vector<uint8_t> original = testkit::BlankImage("files", "ab");
    std::string path = TempFile("disk.d64", original);
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    EXPECT_FALSE(Drive(kUnit).Protected());

    std::vector<uint8_t> all(kImageSize);
    ASSERT_EQ(Do(ETD_READ, 0, kImageSize, all.data()), 0);
    EXPECT_EQ(all, original);
    ASSERT_EQ(Do(ETD_CLEAR), 0);
    ASSERT_EQ(Do(ETD_UPDATE), 0);
    ASSERT_EQ(Do(TD_MOTOR, 0, 0), 0);
    Drive(kUnit).SetProtected(true);
    Drive(kUnit).SetProtected(false);
    EXPECT_EQ(FileBytes(path), original) << "changed without a write";

    std::vector<uint8_t> data(kBlock, 0x42);
    ASSERT_EQ(WriteBlock(20, data), 0);
    ASSERT_EQ(Do(ETD_UPDATE), 0);
    EXPECT_EQ(Drive(kUnit).Updates(), 2);
    Drive(kUnit).Eject();
    std::vector<uint8_t> expected = original;
    std::copy(data.begin(), data.end(), expected.begin() + 20 * kBlock);
    EXPECT_EQ(FileBytes(path), expected);
}

TEST_F(DiskDeviceTest, ErrorInfoImageFailsExactlyItsMarkedBlocks) {
    std::vector<uint8_t> image = NumberedImage(kImageSizeWithErrors);
    uint8_t* errors = image.data() + kImageSize;
    errors[0] = 0x01;    // "no error" in its other spelling
    errors[10] = 0x05;   // data checksum error
    errors[400] = 0x02;  // header not found
    errors[682] = 0x0F;
    std::string path = TempFile("errors.d64", image);
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");

    std::vector<long> failed;
    std::vector<uint8_t> block;
    for (long b = 0; b < kImageBlocks; ++b) {
        BYTE error = ReadBlock(b, block);
        if (error) {
            EXPECT_EQ(error, TDERR_BadSecSum);
            failed.push_back(b);
        }
    }
    EXPECT_EQ(failed, (std::vector<long>{10, 400, 682}));
    EXPECT_EQ(WriteBlock(10, std::vector<uint8_t>(kBlock, 1)), TDERR_BadSecSum);
    ASSERT_EQ(WriteBlock(11, std::vector<uint8_t>(kBlock, 0x77)), 0);
    EXPECT_EQ(Drive(kUnit).Image().size(), size_t(kImageSize)) << "error bytes are not data";

    Drive(kUnit).Eject();
    std::vector<uint8_t> expected = image;
    std::fill_n(expected.begin() + 11 * kBlock, kBlock, 0x77);
    EXPECT_EQ(FileBytes(path), expected) << "only block 11 may change, error bytes never";
}

TEST_F(DiskDeviceTest, RefusesImagesOfOtherSizes) {
    ULONG before = Drive(kUnit).ChangeCount();
    for (size_t size : {size_t(0), size_t(kImageSize - 1), size_t(kImageSize + 1),
                        size_t(kImageSizeWithErrors + 1), size_t(2 * kImageSize)}) {
        SCOPED_TRACE(size);
        std::string fromBytes = Drive(kUnit).InsertBytes(std::vector<uint8_t>(size));
        std::string fromFile = Drive(kUnit).InsertFile(TempFile("odd.d64", std::vector<uint8_t>(size)));
        for (const std::string& message : {fromBytes, fromFile}) {
            EXPECT_THAT(message, HasSubstr(std::to_string(size) + " bytes"));
            EXPECT_THAT(message, HasSubstr("174848"));
            EXPECT_THAT(message, HasSubstr("175531"));
        }
        EXPECT_FALSE(Drive(kUnit).HasDisk());
    }
    EXPECT_THAT(Drive(kUnit).InsertFile(dir_ + "/missing.d64"), HasSubstr("missing.d64"));
    EXPECT_FALSE(Drive(kUnit).HasDisk());
    EXPECT_EQ(Drive(kUnit).ChangeCount(), before) << "a refused image is no change";
}

TEST_F(DiskDeviceTest, InjectedFaultsFailTheChosenTransfers) {
    struct Case {
        const char* name;
        std::function<void()> plan;
        std::vector<long> blocks;     // read in this order
        std::vector<bool> failures;  // expected per read
    };
    auto& drive = Drive(kUnit);
    std::vector<Case> cases = {
        {"block twice", [&] { drive.FailReads(7, 2); }, {7, 8, 7, 7, 7}, {true, false, true, false, false}},
        {"block always", [&] { drive.FailReads(7, -1); }, {7, 7, 7, 6}, {true, true, true, false}},
        {"third read", [&] { drive.FailReadNumber(3); }, {1, 2, 3, 4, 5}, {false, false, true, false, false}},
        {"second and later", [&] { drive.FailReadNumber(2, true); }, {1, 2, 3, 1}, {false, true, true, true}},
        {"cleared", [&] { drive.FailReads(7, -1); drive.FailReadNumber(1, true); drive.ClearFaults(); },
         {7, 1}, {false, false}},
    };
    ASSERT_EQ(drive.InsertBytes(NumberedImage()), "");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        drive.ClearFaults();
        c.plan();
        std::vector<bool> failures;
        std::vector<uint8_t> block;
        for (long b : c.blocks) failures.push_back(ReadBlock(b, block) != 0);
        EXPECT_EQ(failures, c.failures);
    }

    // Writes have their own rules and their own numbering.
    drive.ClearFaults();
    drive.FailWrites(9, 1);
    drive.FailWriteNumber(3);
    std::vector<bool> failures;
    for (long b : {9L, 9L, 9L, 10L}) failures.push_back(WriteBlock(b, std::vector<uint8_t>(kBlock, 1)) != 0);
    EXPECT_EQ(failures, (std::vector<bool>{true, false, true, false}));
    std::vector<uint8_t> block;
    EXPECT_EQ(ReadBlock(9, block), 0);
    EXPECT_EQ(block[0], 1) << "the successful write of block 9 landed";
}

TEST_F(DiskDeviceTest, CountsTransfersPerBlock) {
    auto& drive = Drive(kUnit);
    ASSERT_EQ(drive.InsertBytes(NumberedImage()), "");
    std::vector<uint8_t> three(3 * kBlock);
    ASSERT_EQ(Do(ETD_READ, 100 * kBlock, 3 * kBlock, three.data()), 0);
    drive.FailReads(101, 1);
    EXPECT_NE(ReadBlock(101, three), 0);  // failed attempts count too
    ASSERT_EQ(WriteBlock(101, std::vector<uint8_t>(kBlock)), 0);
    ASSERT_EQ(Do(ETD_UPDATE), 0);

    EXPECT_EQ(drive.Reads(100), 1);
    EXPECT_EQ(drive.Reads(101), 2);
    EXPECT_EQ(drive.Reads(102), 1);
    EXPECT_EQ(drive.Reads(103), 0);
    EXPECT_EQ(drive.Writes(101), 1);
    EXPECT_EQ(drive.TotalReads(), 4);
    EXPECT_EQ(drive.TotalWrites(), 1);
    EXPECT_EQ(drive.Updates(), 1);

    drive.ResetCounters();
    EXPECT_EQ(drive.Reads(101) + drive.TotalReads() + drive.TotalWrites() + drive.Updates(), 0);
}

TEST_F(DiskDeviceTest, AChangeBetweenTheBlocksOfOneTransferEndsIt) {
    const std::vector<uint8_t> a(kImageSize, 0xAA), b(kImageSize, 0xBB);
    ASSERT_EQ(Drive(kUnit).InsertBytes(a), "");
    // A slow drive holds the transfer long enough between its blocks for the
    // other disk to go in after the first block and before the last.
    Drive(kUnit).SetTransferDelayMicros(40000);
    std::thread swapper([&] {
        while (Drive(kUnit).Reads(100) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
        Drive(kUnit).InsertBytes(b);
    });
    std::vector<uint8_t> buffer(8 * kBlock, 0);
    // CMD_READ carries no count, so only the device itself can notice the
    // change in the middle of the transfer.
    BYTE error = Do(CMD_READ, 100 * kBlock, 8 * kBlock, buffer.data());
    swapper.join();
    EXPECT_EQ(error, TDERR_DiskChanged);
    ASSERT_GE(Actual(), ULONG(kBlock));
    ASSERT_LT(Actual(), ULONG(8 * kBlock));
    EXPECT_EQ(std::count(buffer.begin(), buffer.begin() + Actual(), 0xAA), long(Actual()))
        << "the blocks read came from one disk";
    EXPECT_EQ(std::count(buffer.begin() + Actual(), buffer.end(), 0), long(8 * kBlock - Actual()))
        << "nothing of the other disk was copied";
}

TEST_F(DiskDeviceTest, RefusesShortRequestsAndBadUnits) {
    IORequest* small = exec_->CreateIORequest(port_, sizeof(IOStdReq));
    ASSERT_NE(small, nullptr);
    EXPECT_EQ(exec_->OpenDevice(kDiskDeviceName, kUnit, small, 0), IOERR_BADLENGTH);
    exec_->DeleteIORequest(small);

    IORequest* other = exec_->CreateIORequest(port_, sizeof(IOExtTD));
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(exec_->OpenDevice(kDiskDeviceName, 999, other, 0), TDERR_BadUnitNum);
    exec_->DeleteIORequest(other);
}

TEST_F(DiskDeviceTest, UnitsAreSeparateDrives) {
    IORequest* other = exec_->CreateIORequest(port_, sizeof(IOExtTD));
    ASSERT_NE(other, nullptr);
    ASSERT_EQ(exec_->OpenDevice(kDiskDeviceName, 1, other, 0), 0);
    ASSERT_EQ(Drive(kUnit).InsertBytes(NumberedImage()), "");
    other->io_Command = TD_CHANGESTATE;
    ASSERT_EQ(exec_->DoIO(other), 0);
    EXPECT_NE(reinterpret_cast<IOStdReq*>(other)->io_Actual, 0u) << "unit 1 is still empty";
    exec_->CloseDevice(other);
    exec_->DeleteIORequest(other);
}

// One writer per image: a writable medium holds the file exclusively, a
// protected one shares it with other readers, and the lock goes with the
// medium.
TEST_F(DiskDeviceTest, TheLockOnTheImageFileFollowsTheMedium) {
    constexpr ULONG kOther = 5;
    std::string path = TempFile("disk.d64", testkit::BlankImage("locked"));
    struct Case {
        bool firstReadOnly, secondReadOnly, sharesTheFile;
    };
    for (Case c : {Case{false, false, false}, Case{false, true, false}, Case{true, false, false},
                   Case{true, true, true}}) {
        SCOPED_TRACE(testing::Message() << c.firstReadOnly << c.secondReadOnly);
        ASSERT_EQ(Drive(kUnit).InsertFile(path, c.firstReadOnly), "");
        std::string second = Drive(kOther).InsertFile(path, c.secondReadOnly);
        if (c.sharesTheFile) {
            EXPECT_EQ(second, "");
        } else {
            EXPECT_THAT(second, HasSubstr(path + " is in use by process " + std::to_string(getpid()) + " (" +
                                          OwnName() + ")"));
            EXPECT_FALSE(Drive(kOther).HasDisk());
        }
        Drive(kUnit).Eject();
        Drive(kOther).Eject();
        EXPECT_EQ(Drive(kOther).InsertFile(path), "") << "the eject left the file locked";
        Drive(kOther).Eject();
    }
    // Another disk put in its place lets the first image go.
    std::string next = TempFile("next.d64", testkit::BlankImage("next"));
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    ASSERT_EQ(Drive(kUnit).InsertFile(next), "");
    EXPECT_EQ(Drive(kOther).InsertFile(path), "");
    Drive(kOther).Eject();
}

TEST_F(DiskDeviceTest, AnImageInUseIsWaitedForAsLongAsAsked) {
    constexpr ULONG kOther = 5;
    std::string path = TempFile("disk.d64", testkit::BlankImage("waited"));
    ASSERT_EQ(Drive(kOther).InsertFile(path), "");
    std::thread release([] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        Drive(kOther).Eject();
    });
    int told = 0;
    host::LockWait wait{5, [&told](const std::string& what) { ++told; }, {}};
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Drive(kUnit).InsertFile(path, false, wait), "");
    release.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
    EXPECT_EQ(told, 1);

    // Bounded: a holder that stays makes the insertion fail after the wait.
    told = 0;
    start = std::chrono::steady_clock::now();
    EXPECT_THAT(Drive(kOther).InsertFile(path, false, host::LockWait{0.2, wait.onWait, {}}),
                HasSubstr("in use by process " + std::to_string(getpid()) + " (" + OwnName() + ") (waited 0.2 s)"));
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
    EXPECT_EQ(told, 1);
}

// Durability: ETD_UPDATE, the eject and Flush each leave no write unsynced.
// After a failed fsync the file may hold later writes without earlier ones:
// the medium takes no more writes and every later update and flush fails,
// even when fsync would work again, until the medium goes in again.
TEST_F(DiskDeviceTest, WritesReachStableStorageAndAFailedSyncIsReported) {
    std::string path = TempFile("disk.d64", testkit::BlankImage("durable"));
    std::vector<uint8_t> data(kBlock, 0x42);
    for (std::string how : {"update", "eject", "flush"}) {
        SCOPED_TRACE(how);
        ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
        ASSERT_EQ(WriteBlock(20, data), 0);
        EXPECT_TRUE(Drive(kUnit).Unsynced());
        if (how == "update") {
            EXPECT_EQ(Do(ETD_UPDATE), 0);
        } else if (how == "eject") {
            Drive(kUnit).Eject();
        } else {
            EXPECT_EQ(Drive(kUnit).Flush(), "");
        }
        EXPECT_FALSE(Drive(kUnit).Unsynced());
        Drive(kUnit).Eject();
    }

    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    ASSERT_EQ(WriteBlock(20, data), 0);
    Drive(kUnit).FailSyncs(1);
    EXPECT_NE(Do(ETD_UPDATE), 0);
    EXPECT_NE(Do(ETD_UPDATE), 0);
    EXPECT_NE(WriteBlock(21, data), 0);
    EXPECT_THAT(Drive(kUnit).Flush(), HasSubstr("Input/output error"));
    EXPECT_NE(Drive(kUnit).Flush(), "");
    Drive(kUnit).Eject();
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    EXPECT_EQ(WriteBlock(21, data), 0);
    EXPECT_EQ(Do(ETD_UPDATE), 0);
    EXPECT_EQ(Drive(kUnit).Flush(), "");
    Drive(kUnit).Eject();
}

// An image file whose name comes to mean another file while it is in the
// drive (renamed over, the name made a symbolic link or removed, and for an
// image inserted through a symbolic link, the link pointed elsewhere or its
// file renamed over) is noticed at the next update: it fails and says so,
// and the medium takes no more writes.
TEST_F(DiskDeviceTest, AnImageReplacedUnderItsNameFailsTheNextUpdate) {
    std::vector<uint8_t> data(kBlock, 0x42);
    struct Case {
        const char* what;
        bool throughLink;  // inserted by a symbolic link to the file
        std::function<void(const std::string& file, const std::string& link, const std::string& other)> replace;
    };
    const Case cases[] = {
        {"renamed over", false, [](auto& file, auto&, auto& other) { ASSERT_EQ(rename(other.c_str(), file.c_str()), 0); }},
        {"made a symbolic link", false,
         [](auto& file, auto&, auto& other) {
             ASSERT_EQ(unlink(file.c_str()), 0);
             ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0);
         }},
        {"removed", false, [](auto& file, auto&, auto&) { ASSERT_EQ(unlink(file.c_str()), 0); }},
        {"its link pointed elsewhere", true,
         [](auto&, auto& link, auto& other) {
             ASSERT_EQ(unlink(link.c_str()), 0);
             ASSERT_EQ(symlink(other.c_str(), link.c_str()), 0);
         }},
        {"the file its link names renamed over", true,
         [](auto& file, auto&, auto& other) { ASSERT_EQ(rename(other.c_str(), file.c_str()), 0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = TempFile("disk.d64", testkit::BlankImage("durable"));
        std::string other = TempFile("other.d64", testkit::BlankImage("other"));
        std::string link = dir_ + "/link.d64";
        unlink(link.c_str());
        if (c.throughLink) {
            ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);
        }
        ASSERT_EQ(Drive(kUnit).InsertFile(c.throughLink ? link : path), "");
        ASSERT_EQ(WriteBlock(20, data), 0);
        EXPECT_EQ(Do(ETD_UPDATE), 0);
        c.replace(path, link, other);
        ASSERT_EQ(WriteBlock(21, data), 0);
        EXPECT_NE(Do(ETD_UPDATE), 0);
        EXPECT_NE(WriteBlock(22, data), 0);
        EXPECT_THAT(Drive(kUnit).Flush(), HasSubstr("replaced"));
        EXPECT_NE(Drive(kUnit).Flush(), "");
        Drive(kUnit).Eject();
        unlink(link.c_str());
        unlink(path.c_str());
        unlink(other.c_str());
    }
}

// The file holds, at every moment, the image as it was after some prefix
// of the writes: kept blocks go out in their order when the buffer fills or
// an update comes, and reads see them at once.
TEST_F(DiskDeviceTest, WrittenBlocksReachTheFileInTheirOrder) {
    std::vector<uint8_t> blank(kImageSize, 0);
    std::string path = TempFile("kept.d64", blank);
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    Writes taken, calls;
    Drive(kUnit).RecordWrites(&taken);
    Drive(kUnit).RecordFileWrites(&calls);
    ASSERT_EQ(WriteBlock(5, std::vector<uint8_t>(kBlock, 0x11)), 0);
    ASSERT_EQ(WriteBlock(6, std::vector<uint8_t>(kBlock, 0x22)), 0);
    ASSERT_EQ(WriteBlock(5, std::vector<uint8_t>(kBlock, 0x33)), 0);
    std::vector<uint8_t> back;
    ASSERT_EQ(ReadBlock(5, back), 0);
    EXPECT_EQ(back, std::vector<uint8_t>(kBlock, 0x33)) << "reads see the written blocks at once";
    EXPECT_EQ(FileBytes(path), blank) << "nothing reached the file before the update";
    EXPECT_TRUE(Drive(kUnit).Unsynced());
    ASSERT_EQ(Do(ETD_UPDATE), 0);
    EXPECT_EQ(FileBytes(path), AfterWrites(blank, taken, taken.size()));
    EXPECT_TRUE(EveryFileStateIsAPrefix(blank, taken, calls));
    EXPECT_FALSE(Drive(kUnit).Unsynced());

    // A full buffer goes out unasked, oldest first: after 129 writes the
    // file holds the first 128.
    std::vector<uint8_t> before = FileBytes(path);
    taken.clear();
    calls.clear();
    for (int i = 1; i <= 129; ++i) ASSERT_EQ(WriteBlock(9 + i % 2, std::vector<uint8_t>(kBlock, uint8_t(i))), 0);
    EXPECT_EQ(FileBytes(path), AfterWrites(before, taken, 128));
    Drive(kUnit).Eject();
    EXPECT_EQ(FileBytes(path), AfterWrites(before, taken, 129)) << "the eject writes what was kept";
    EXPECT_TRUE(EveryFileStateIsAPrefix(before, taken, calls));
}

// Kept blocks go out in as few write calls as keep every state of the file a
// prefix of the writes: consecutive writes of blocks in increasing order,
// close together, in one call (with the blocks between them as the file
// holds them), and a block written again with nothing in between once.
// Nothing else is merged or reordered.
TEST_F(DiskDeviceTest, KeptWritesGoOutInRunsOfIncreasingBlocks) {
    struct Case {
        const char* what;
        std::vector<long> blocks;  // written in this order
        size_t calls;              // write calls to the file at the update
    };
    const Case cases[] = {
        {"blocks that follow each other", {40, 41, 42, 43}, 1},
        {"one block again and again", {7, 7, 7}, 1},
        {"a run with a block written twice", {40, 41, 41, 42}, 1},
        {"blocks a few apart", {10, 12, 14}, 1},
        {"blocks a few apart after a run", {10, 11, 15, 16}, 1},
        {"blocks further apart than one write takes", {10, 200}, 2},
        {"a block between them written later", {10, 12, 11}, 2},
        {"a block between them written before", {11, 10, 12}, 2},
        {"a run going down", {21, 20}, 2},
        {"a block again after another", {5, 6, 5}, 2},
        {"two runs", {356, 357, 358, 12, 13}, 2},
        {"the last block", {681, 682}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> start = NumberedImage();
        std::string path = TempFile("runs.d64", start);
        ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
        Writes taken, calls;
        Drive(kUnit).RecordWrites(&taken);
        Drive(kUnit).RecordFileWrites(&calls);
        for (size_t i = 0; i < c.blocks.size(); ++i)
            ASSERT_EQ(WriteBlock(c.blocks[i], std::vector<uint8_t>(kBlock, uint8_t(0xA0 + i))), 0);
        ASSERT_EQ(Do(ETD_UPDATE), 0);
        EXPECT_EQ(calls.size(), c.calls);
        EXPECT_TRUE(EveryFileStateIsAPrefix(start, taken, calls));
        EXPECT_EQ(FileBytes(path), AfterWrites(start, taken, taken.size()));
        Drive(kUnit).Eject();
        Drive(kUnit).RecordWrites(nullptr);
        Drive(kUnit).RecordFileWrites(nullptr);
    }
}

// Where writing a block unchanged needs room (a hole of a sparse image, a
// file system that copies on write), a run writes only the kept blocks: a
// file system with room for just those takes the update. Unchanged blocks
// between them elsewhere go along as before.
TEST_F(DiskDeviceTest, ARunNeedsRoomOnlyForTheKeptBlocks) {
    struct Case {
        const char* what;
        bool sparse;
        bool copyOnWrite;
        size_t calls;  // write calls at the update
    };
    const Case cases[] = {
        {"a hole between the kept blocks", true, false, 3},
        {"a file system that copies on write", false, true, 3},
        {"a plain file", false, false, 1},
    };
    const std::vector<long> blocks = {200, 202, 204};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> start = NumberedImage();
        std::string path = dir_ + "/room.d64";
        if (c.sparse) {
            // Only the first block holds data; the rest of the file is a hole.
            int fd = open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(pwrite(fd, start.data(), kBlock, 0), ssize_t(kBlock));
            ASSERT_EQ(ftruncate(fd, kImageSize), 0);
            close(fd);
            start.assign(kImageSize, 0);
            std::copy_n(NumberedImage().begin(), kBlock, start.begin());
        } else {
            WriteFile(path, start);
        }
        Drive(kUnit).TakeAsCopyOnWrite(c.copyOnWrite);
        ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
        Writes taken, calls;
        Drive(kUnit).RecordWrites(&taken);
        Drive(kUnit).RecordFileWrites(&calls);
        if (c.sparse || c.copyOnWrite) Drive(kUnit).LimitFileWrites(long(blocks.size() * kBlock));
        for (size_t i = 0; i < blocks.size(); ++i)
            ASSERT_EQ(WriteBlock(blocks[i], std::vector<uint8_t>(kBlock, uint8_t(0xB0 + i))), 0);
        EXPECT_EQ(Do(ETD_UPDATE), 0) << Drive(kUnit).Flush();
        EXPECT_EQ(calls.size(), c.calls);
        EXPECT_TRUE(EveryFileStateIsAPrefix(start, taken, calls));
        EXPECT_EQ(FileBytes(path), AfterWrites(start, taken, taken.size()));
        Drive(kUnit).Eject();
        Drive(kUnit).ClearFaults();
        Drive(kUnit).RecordWrites(nullptr);
        Drive(kUnit).RecordFileWrites(nullptr);
    }
}

// A write the image file does not take (a file system that fills up, here
// in the middle of a run) leaves the file a prefix of the writes. The drive
// then takes no more writes of that medium and answers no update with
// success, even once there is room again: a later write reaching the file
// would land behind the writes that were lost, and the handler would be
// told that its earlier writes were safe. The same image put in again is
// written as usual.
TEST_F(DiskDeviceTest, AfterAWriteTheFileDidNotTakeTheMediumTakesNoMore) {
    struct Case {
        const char* what;
        std::vector<long> blocks;  // written in this order; the last one is refused when the buffer is full
        bool fullBuffer;
    };
    std::vector<long> alternating;
    for (int i = 0; i < 129; ++i) alternating.push_back(100 + i % 2);
    const Case cases[] = {
        {"at an update", {10, 11, 12, 20}, false},
        {"at a full buffer", alternating, true},
    };
    const std::vector<uint8_t> start = NumberedImage();
    const std::vector<uint8_t> later(kBlock, 0xEE);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string path = TempFile("full.d64", start);
        ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
        Writes taken;
        Drive(kUnit).RecordWrites(&taken);
        Drive(kUnit).LimitFileWrites(2 * kBlock + 100);
        for (size_t i = 0; i < c.blocks.size(); ++i) {
            BYTE error = WriteBlock(c.blocks[i], std::vector<uint8_t>(kBlock, uint8_t(i + 1)));
            if (c.fullBuffer && i + 1 == c.blocks.size()) {
                EXPECT_NE(error, 0) << "the write that found the buffer full";
            } else {
                ASSERT_EQ(error, 0);
            }
        }
        if (!c.fullBuffer) {
            EXPECT_NE(Do(ETD_UPDATE), 0);
        }
        // Two writes whole, and the third as far as the room went.
        ASSERT_GE(taken.size(), 3u);
        std::vector<uint8_t> file = AfterWrites(start, taken, 2);
        std::copy_n(taken[2].data.begin(), 100, file.begin() + taken[2].block * long(kBlock));
        EXPECT_TRUE(FileBytes(path) == file) << "the file is not a prefix of the writes";

        Drive(kUnit).LimitFileWrites(-1);  // room again
        EXPECT_NE(WriteBlock(300, later), 0) << "a write after the lost ones was taken";
        EXPECT_NE(Do(ETD_UPDATE), 0) << "an update answered success with writes lost";
        EXPECT_THAT(Drive(kUnit).Flush(), HasSubstr("No space left on device"));

        // Another medium put in its place, and later this one again, are
        // written as usual.
        std::string other = TempFile("other.d64", start);
        ASSERT_EQ(Drive(kUnit).InsertFile(other), "");
        EXPECT_TRUE(FileBytes(path) == file) << "something reached the file after the failed write";
        for (const std::string& medium : {other, path}) {
            if (medium == path) {
                Drive(kUnit).Eject();
                ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
            }
            EXPECT_EQ(WriteBlock(300, later), 0);
            EXPECT_EQ(Do(ETD_UPDATE), 0);
            EXPECT_TRUE(std::equal(later.begin(), later.end(), FileBytes(medium).begin() + 300 * long(kBlock)));
        }
        Drive(kUnit).RecordWrites(nullptr);
        Drive(kUnit).Eject();
    }
}

// The drive reads an image file as it is now: a kept write until it goes
// out, the file's bytes after that, and the new file's after a change.
TEST_F(DiskDeviceTest, ReadsSeeTheKeptWritesAndTheFileAsItIsNow) {
    std::vector<uint8_t> numbered = NumberedImage();
    std::string path = TempFile("disk.d64", numbered);
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    auto blockOf = [](const std::vector<uint8_t>& image, long b) {
        return std::vector<uint8_t>(image.begin() + b * kBlock, image.begin() + (b + 1) * kBlock);
    };
    std::vector<uint8_t> back, written(kBlock, 0x11);
    ASSERT_EQ(ReadBlock(5, back), 0);
    EXPECT_EQ(back, blockOf(numbered, 5));
    ASSERT_EQ(WriteBlock(5, written), 0);
    EXPECT_EQ(blockOf(Drive(kUnit).Image(), 5), written);
    ASSERT_EQ(Do(ETD_UPDATE), 0);
    ASSERT_EQ(ReadBlock(5, back), 0);
    EXPECT_EQ(back, written) << "a read after the update gave what the file held before it";

    std::vector<uint8_t> other = numbered;
    std::fill_n(other.begin() + 5 * kBlock, kBlock, 0x77);
    ASSERT_EQ(Drive(kUnit).InsertFile(TempFile("other.d64", other)), "");
    ASSERT_EQ(ReadBlock(5, back), 0);
    EXPECT_EQ(back, blockOf(other, 5)) << "a read after a change of medium gave the old disk's block";

    // A file cut short under the drive fails the reads past its end.
    ASSERT_EQ(truncate((dir_ + "/other.d64").c_str(), 100 * kBlock), 0);
    EXPECT_NE(ReadBlock(600, back), 0);
    EXPECT_EQ(ReadBlock(6, back), 0);
}

// The drive tells another program's change to the image file from its own
// writes, and reads what that program wrote rather than what it had read.
TEST_F(DiskDeviceTest, ChangesByAnotherProgramAreToldFromTheDrivesOwn) {
    std::vector<uint8_t> numbered = NumberedImage();
    std::string path = TempFile("shared.d64", numbered);
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    std::vector<uint8_t> back;
    ASSERT_EQ(ReadBlock(5, back), 0);  // block 5's window is read
    EXPECT_FALSE(Drive(kUnit).ChangedElsewhere()) << "nothing changed yet";
    ASSERT_EQ(WriteBlock(6, std::vector<uint8_t>(kBlock, 0x11)), 0);
    ASSERT_EQ(Do(ETD_UPDATE), 0);
    EXPECT_FALSE(Drive(kUnit).ChangedElsewhere()) << "the drive's own write taken for another's";

    const std::vector<uint8_t> theirs(kBlock, 0x99);
    ASSERT_TRUE(WriteBlockAsAnotherProgram(path, 5, theirs));
    EXPECT_TRUE(Drive(kUnit).ChangedElsewhere());
    EXPECT_FALSE(Drive(kUnit).ChangedElsewhere()) << "told once";
    ASSERT_EQ(ReadBlock(5, back), 0);
    EXPECT_EQ(back, theirs) << "a read gave what the file held before the other program wrote";

    // A change made while writes are kept is told after they go out, and
    // the blocks between kept ones go out as that program left them, not
    // as the drive had read them.
    ASSERT_EQ(ReadBlock(40, back), 0);  // blocks 32..63 are read
    ASSERT_EQ(WriteBlock(40, std::vector<uint8_t>(kBlock, 0x22)), 0);
    ASSERT_TRUE(WriteBlockAsAnotherProgram(path, 41, theirs));
    ASSERT_EQ(WriteBlock(42, std::vector<uint8_t>(kBlock, 0x33)), 0);
    ASSERT_EQ(Do(ETD_UPDATE), 0);
    std::vector<uint8_t> file = FileBytes(path);
    EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), file.begin() + 41 * long(kBlock)))
        << "the run wrote back the block another program had changed";
    EXPECT_EQ(file[40 * kBlock], 0x22);
    EXPECT_EQ(file[42 * kBlock], 0x33);
    EXPECT_TRUE(Drive(kUnit).ChangedElsewhere());
}

// Another program's write between two updates is told, and its block kept
// between the drive's, however the image was named: the look at the file
// that goes before the writes is also the one that finds the name still
// naming it, through a symbolic link too.
TEST_F(DiskDeviceTest, AChangeBetweenTwoUpdatesIsToldHoweverTheImageWasNamed) {
    const std::vector<uint8_t> ours(kBlock, 0x11), theirs(kBlock, 0x99);
    for (bool link : {false, true}) {
        SCOPED_TRACE(link ? "inserted through a symbolic link" : "inserted by its name");
        std::string path = TempFile("named.d64", NumberedImage());
        std::string name = path;
        if (link) {
            name = dir_ + "/link.d64";
            unlink(name.c_str());
            ASSERT_EQ(symlink(path.c_str(), name.c_str()), 0);
        }
        ASSERT_EQ(Drive(kUnit).InsertFile(name), "");
        std::vector<uint8_t> back;
        ASSERT_EQ(ReadBlock(40, back), 0);  // blocks 32..63 are known to the drive
        ASSERT_EQ(WriteBlock(40, ours), 0);
        ASSERT_EQ(Do(ETD_UPDATE), 0);
        EXPECT_FALSE(Drive(kUnit).ChangedElsewhere()) << "the drive's own write taken for another's";
        ASSERT_TRUE(WriteBlockAsAnotherProgram(path, 41, theirs));
        ASSERT_EQ(WriteBlock(40, ours), 0);
        ASSERT_EQ(WriteBlock(42, ours), 0);
        ASSERT_EQ(Do(ETD_UPDATE), 0);
        std::vector<uint8_t> file = FileBytes(path);
        EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), file.begin() + 41 * long(kBlock)))
            << "the run wrote back the block another program had changed";
        EXPECT_EQ(file[42 * kBlock], 0x11);
        EXPECT_TRUE(Drive(kUnit).ChangedElsewhere());
        Drive(kUnit).Eject();
        unlink(name.c_str());
        unlink(path.c_str());
    }
}

// A file system that stamps whole seconds gives another program's write in
// the second of the drive's last look the very times the drive saw. The
// blocks between those a run writes are then read again rather than
// written back as the drive knew them, whether the drive's last look was
// the insertion or its own writes.
TEST_F(DiskDeviceTest, ARunKeepsAnotherProgramsBlockBetweenItsBlocksUnderCoarseTimes) {
    Drive(kUnit).TakeTimesAsWholeSeconds(true);
    std::vector<uint8_t> numbered = NumberedImage();
    std::string path = TempFile("coarse.d64", numbered);
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    std::vector<uint8_t> back;
    ASSERT_EQ(ReadBlock(20, back), 0);  // blocks 0-31 are known to the drive
    const std::vector<uint8_t> ours(kBlock, 0x11);
    struct Step {
        const char* what;
        long theirs;           // the block another program writes
        std::vector<long> runs;  // the blocks the drive writes then, around it
    };
    const Step steps[] = {
        {"after the insertion", 21, {20, 22}},
        {"after the drive's own writes", 23, {22, 24}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const std::vector<uint8_t> theirs(kBlock, uint8_t(0x90 + step.theirs));
        ASSERT_TRUE(WriteBlockAsAnotherProgram(path, step.theirs, theirs));
        for (long block : step.runs) ASSERT_EQ(WriteBlock(block, ours), 0);
        ASSERT_EQ(Do(ETD_UPDATE), 0);
        std::vector<uint8_t> file = FileBytes(path);
        ASSERT_EQ(file.size(), size_t(kImageSize));
        EXPECT_TRUE(std::equal(theirs.begin(), theirs.end(), file.begin() + step.theirs * long(kBlock)))
            << "the other program's block was written over with what the drive had read before";
        for (long block : step.runs)
            EXPECT_TRUE(std::equal(ours.begin(), ours.end(), file.begin() + block * long(kBlock)));
    }
}

// Under such times another program's write in the second of the drive's own
// is told as a change, and the drive reads what that program wrote.
TEST_F(DiskDeviceTest, AChangeInTheSecondOfTheDrivesWriteIsToldUnderCoarseTimes) {
    Drive(kUnit).TakeTimesAsWholeSeconds(true);
    std::string path = TempFile("coarse.d64", NumberedImage());
    ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
    std::vector<uint8_t> back;
    ASSERT_EQ(ReadBlock(5, back), 0);
    ASSERT_EQ(WriteBlock(6, std::vector<uint8_t>(kBlock, 0x11)), 0);
    ASSERT_EQ(Do(ETD_UPDATE), 0);
    Drive(kUnit).ChangedElsewhere();  // the drive's last look: its own write
    const std::vector<uint8_t> theirs(kBlock, 0x99);
    ASSERT_TRUE(WriteBlockAsAnotherProgram(path, 5, theirs));
    EXPECT_TRUE(Drive(kUnit).ChangedElsewhere());
    ASSERT_EQ(ReadBlock(5, back), 0);
    EXPECT_EQ(back, theirs) << "a read gave what the file held before the other program wrote";
}

// Under such times the drive's own write is taken for a possible change
// only until a look two seconds past it, by ChangedElsewhere or at a clear:
// that look tells it once, and a later one nothing, until the file changes.
TEST_F(DiskDeviceTest, UnderCoarseTimesALookTwoSecondsAfterTheDrivesWriteSettlesIt) {
    Drive(kUnit).TakeTimesAsWholeSeconds(true);
    std::string path = TempFile("coarse.d64", NumberedImage());
    for (bool clear : {false, true}) {
        SCOPED_TRACE(clear ? "settled at a clear" : "settled by ChangedElsewhere");
        ASSERT_EQ(Drive(kUnit).InsertFile(path), "");
        ASSERT_EQ(WriteBlock(6, std::vector<uint8_t>(kBlock, 0x11)), 0);
        ASSERT_EQ(Do(ETD_UPDATE), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(2100));
        if (clear) {
            ASSERT_EQ(Do(ETD_CLEAR), 0);
        }
        EXPECT_TRUE(Drive(kUnit).ChangedElsewhere()) << "what the stamp could not tell was not told";
        EXPECT_FALSE(Drive(kUnit).ChangedElsewhere()) << "a settled stamp still told a change";
        std::vector<uint8_t> back;
        ASSERT_EQ(ReadBlock(5, back), 0);
        const std::vector<uint8_t> theirs(kBlock, 0x99);
        ASSERT_TRUE(WriteBlockAsAnotherProgram(path, 5, theirs));
        EXPECT_TRUE(Drive(kUnit).ChangedElsewhere()) << "another program's later write was not told";
        ASSERT_EQ(ReadBlock(5, back), 0);
        EXPECT_EQ(back, theirs);
        Drive(kUnit).Eject();
    }
}

}  // namespace
