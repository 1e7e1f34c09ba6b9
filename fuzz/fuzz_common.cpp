#include <cstdio>
#include <cstdlib>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_targets.h"
#include "host/disk_device.h"
#include "host/dos_list.h"
#include "host/requester.h"
#include "host/timer_device.h"
#include "packets/packets.h"

namespace fuzzing {

namespace {

void AbortOnFailure(const std::string& message) {
    std::fprintf(stderr, "fuzz target: %s\n", message.c_str());
    std::abort();
}

FailureSink sink = AbortOnFailure;

// Round trips before a drive change counts as not followed. Changes reach
// the handler from the drive's side, late on a loaded machine; this only
// guards against a hang.
constexpr int kPatience = 20000;

}  // namespace

void SetUpFuzzing() {
    host::UseTestClock();
    host::SetAnswerer(host::FixedAnswerer(0));
    host::StartLockHandler();
}

void SetFailureSink(FailureSink next) { sink = next ? next : AbortOnFailure; }

void Fail(const std::string& message) { sink(message); }

HandlerSession::HandlerSession(const std::vector<uint8_t>& image, std::function<void()> beforeStart,
                               host::MountOptions options, bool mayFailToStart) {
    host::DiskDrive& drive = host::Drive(0);
    drive.Eject();
    drive.ClearFaults();
    drive.ResetCounters();
    std::string refused = drive.InsertBytes(image);
    if (!refused.empty()) {
        Fail("the drive refused the image: " + refused);
        return;
    }
    if (beforeStart) beforeStart();
    mount_ = std::make_unique<host::Mount>();
    if (!mount_->Start(ombrel::_start, options)) {
        if (!mayFailToStart) Fail("the handler did not start: " + std::to_string(mount_->StartRes2()));
        return;
    }
    client_ = std::make_unique<host::DosClient>(mount_->Port());
    Sync();
}

HandlerSession::~HandlerSession() {
    Stop();
    host::Drive(0).Eject();
}

void HandlerSession::Sync() {
    // A wake-up may serve packets before the timer and the disk change; the
    // second round trip comes after all of them.
    client_->IsFileSystem();
    client_->IsFileSystem();
}

void HandlerSession::WriteBack() {
    // Two round trips are not enough: a packet that arrives while the
    // handler still drains its port is served before the write-back. Every
    // write-back begins with a clear (the drive looks at the disk anew) and
    // runs to its end before the handler serves the next packet, so a
    // round trip after the clear comes after the write-back, also after one
    // that found nothing to write. The BAM block, the last one a write-back
    // writes, tells the same of a write-back that sends it.
    constexpr long kBamBlock = 357;
    host::DiskDrive& drive = host::Drive(0);
    bool due = host::PendingTimerRequests() > 0;
    long before = drive.Writes(kBamBlock);
    long clears = drive.Clears();
    host::AdvanceClock(1000000);
    Sync();
    for (int round = 0; due && round < kPatience && drive.Writes(kBamBlock) == before && drive.Clears() == clears;
         ++round)
        Sync();
    if (due && drive.Clears() != clears) Sync();
}

void HandlerSession::AwaitIdleLoad() {
    // The handler reads the blocks it has not read yet whenever it has
    // nothing else to serve. Once every block was read there is nothing
    // left for it to read; the round trip after that comes after its last.
    host::DiskDrive& drive = host::Drive(0);
    long read = 0;  // the blocks before this one have all been read
    for (int round = 0; round < kPatience; ++round) {
        while (read < 683 && drive.Reads(read) > 0) ++read;
        if (read == 683) break;
        Sync();
    }
    Sync();
}

LONG HandlerSession::DiskType() {
    InfoData* info = host::DosClient::NewInfo();
    client_->DiskInfo(info);
    LONG type = info->id_DiskType;
    host::DosClient::Free(info);
    return type;
}

void HandlerSession::SwapDisk(const std::vector<uint8_t>& image) {
    // An inhibited handler leaves the drive alone: nothing to wait for.
    const bool follows = DiskType() != ID_BUSY;
    host::Drive(0).Eject();
    for (int round = 0; follows && round < kPatience && DiskType() != ID_NO_DISK_PRESENT; ++round) Sync();
    std::string refused = host::Drive(0).InsertBytes(image);
    if (!refused.empty()) Fail("the drive refused the image: " + refused);
    for (int round = 0; follows && round < kPatience && DiskType() == ID_NO_DISK_PRESENT; ++round) Sync();
}

void HandlerSession::Stop() {
    if (mount_ && mount_->Running()) {
        SIPTR res2 = 0;
        if (mount_->Shutdown(&res2) != DOSTRUE) Fail("the shutdown was refused: " + std::to_string(res2));
    }
    client_.reset();
    mount_.reset();
}

std::vector<uint8_t> ReadAll(host::DosClient& dos, const std::string& name, size_t limit, SIPTR* error) {
    std::vector<uint8_t> data;
    *error = 0;
    FileHandle* fh = dos.Open(name, ACTION_FINDINPUT);
    if (fh == nullptr) {
        *error = dos.LastError();
        return data;
    }
    constexpr SIPTR kChunk = 8192;
    std::vector<uint8_t> buffer(kChunk);
    for (;;) {
        SIPTR got = dos.Read(fh, buffer.data(), kChunk);
        if (got < 0) {
            *error = dos.LastError();
            break;
        }
        if (got > kChunk) {
            Fail("a read of " + std::to_string(kChunk) + " bytes of " + name + " gave " + std::to_string(got));
            break;
        }
        if (got == 0) break;
        data.insert(data.end(), buffer.begin(), buffer.begin() + got);
        if (data.size() > limit) {
            Fail("reading " + name + " gave more than " + std::to_string(limit) + " bytes");
            break;
        }
    }
    if (!dos.Close(fh)) {
        Fail("closing " + name + " failed: " + std::to_string(dos.LastError()));
        dos.FreeHandle(fh);
    }
    return data;
}

}  // namespace fuzzing
