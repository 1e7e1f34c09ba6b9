// What the benchmark programs share: a handler mounted on drive 0 of the
// hosted disk device with a client on the calling thread, the scheduler
// they run on, and the images they measure on. Header only: every .cpp in
// this folder is a program.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/client.h"
#include "host/disk_device.h"
#include "host/dos_list.h"
#include "host/mount.h"
#include "host/requester.h"
#include "host/system.h"
#include "host/timer_device.h"
#include "packets/packets.h"
#include "tests/support/d64_image.h"

namespace benchkit {

// The file that fills a blank disk exactly: 664 blocks of 254 data bytes.
constexpr size_t kFullFileSize = 664 * 254;  // 168,656
constexpr size_t kRequestSize = 64 * 1024;
constexpr long kBamBlock = 357;  // track 18 sector 0

[[noreturn]] inline void Die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

// Bytes that are not all alike, so no copy can take a shortcut.
inline std::vector<uint8_t> Pattern(size_t size) {
    std::vector<uint8_t> bytes(size);
    uint32_t x = 2463534242u;
    for (auto& b : bytes) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = uint8_t(x);
    }
    return bytes;
}

// A blank disk with `files` one-block files named file1, file2, ...
inline std::vector<uint8_t> ImageWithFiles(int files, size_t bytesEach = 100) {
    testkit::ImageBuilder builder(testkit::BlankImage("bench", "bb"));
    for (int i = 1; i <= files; ++i) builder.AddFile("file" + std::to_string(i), Pattern(bytesEach));
    return builder.image();
}

// A blank disk holding one file of `size` bytes named "big".
inline std::vector<uint8_t> ImageWithBigFile(size_t size) {
    testkit::ImageBuilder builder(testkit::BlankImage("bench", "bb"));
    builder.AddFile("big", Pattern(size));
    return builder.image();
}

// How the processes of a benchmark take turns. The tool runs its commands
// with the cooperative scheduler: the handler and the client are fibers on
// one host thread, and a packet is a switch of stacks. The thread per
// process is what the FUSE mount and an interactive shell keep; it is the
// one where a handler works while its client does something other than
// waiting in exec (sleeps, reads a terminal).
enum class Scheduling { kCooperative, kThreads };

// The scheduler chosen for as long as the object lives. With the
// cooperative one the fibers run only while the calling thread waits in
// exec (a packet, Wait, WaitPort): a benchmark that sleeps or spins on its
// host thread instead stops them all.
class SchedulerScope {
public:
    explicit SchedulerScope(Scheduling scheduling) {
        if (scheduling == Scheduling::kCooperative) host::UseCooperativeScheduler();
        if (host::CooperativeSchedulerInUse() != (scheduling == Scheduling::kCooperative)) {
            Die("the scheduler asked for is not the one in use");
        }
    }
    ~SchedulerScope() {
        if (!host::UseThreadScheduler()) Die("a process outlived its benchmark");
    }
    SchedulerScope(const SchedulerScope&) = delete;
    SchedulerScope& operator=(const SchedulerScope&) = delete;
};

// Waits in exec until done() holds, polled every 100 us for at most a
// minute; whether it came to hold. The calling thread waits for a signal,
// so the other processes run meanwhile on either scheduler; a watcher
// thread polls, because what it waits for (a drive's counters) signals
// nobody.
template <typename Done>
bool WaitInExecUntil(Done done) {
    ExecIFace* exec = host::Exec();
    Task* self = exec->FindTask(nullptr);
    BYTE bit = exec->AllocSignal(-1);
    if (bit < 0) Die("no signal left to wait on");
    std::atomic<bool> held{false};
    std::thread watcher([&] {
        for (int i = 0; i < 600000 && !held.load(); ++i) {
            if (done()) held.store(true);
            else std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
        exec->Signal(self, 1UL << bit);
    });
    exec->Wait(1UL << bit);
    watcher.join();
    exec->FreeSignal(bit);
    return held.load();
}

// One handler on drive 0 and a client on the thread that made it, on the
// scheduler given (the tool's by default). The lock handler runs for the
// handler's shutdown; requesters are answered "Abort All" so a benchmark
// never stops to ask.
class Handler {
public:
    explicit Handler(const std::vector<uint8_t>& image, Scheduling scheduling = Scheduling::kCooperative)
        : scheduler_(scheduling) {
        host::SetAnswerer(host::FixedAnswerer(0));
        host::StartLockHandler();
        host::Drive(0).Eject();
        host::Drive(0).ClearFaults();
        host::Drive(0).ResetCounters();
        std::string refused = host::Drive(0).InsertBytes(image);
        if (!refused.empty()) Die("image refused: " + refused);
        StartHandler();
    }

    ~Handler() {
        client_.reset();
        if (mount_->Running()) mount_->Shutdown();
        mount_.reset();
        host::Drive(0).Eject();
        host::StopLockHandler();
    }

    Handler(const Handler&) = delete;
    Handler& operator=(const Handler&) = delete;

    host::DosClient& client() { return *client_; }
    host::Mount& mount() { return *mount_; }

    // The first packet is served once the disk in the drive is taken in.
    void WaitInserted() { client_->IsFileSystem(); }

    // Idle loading has read every block and stopped the motor.
    void WaitLoaded() {
        WaitInserted();
        host::DiskDrive& drive = host::Drive(0);
        bool loaded = WaitInExecUntil([&drive] { return drive.TotalReads() >= host::kImageBlocks && !drive.MotorOn(); });
        if (!loaded) Die("the disk was not loaded within a minute");
    }

    // Lets the write-back delay pass on the test clock and returns once the
    // write-back has put the BAM, its last block, on the disk. Round trips
    // alone do not show it: a packet sent right after an answer can be
    // served in the same pass, before the timer.
    void WriteBackNow() {
        host::DiskDrive& drive = host::Drive(0);
        long before = drive.Writes(kBamBlock);
        host::AdvanceClock(1000000);
        for (int i = 0; i < 1000000 && drive.Writes(kBamBlock) == before; ++i) client_->IsFileSystem();
        if (drive.Writes(kBamBlock) == before) Die("the write-back did not come");
    }

private:
    void StartHandler() {
        mount_ = std::make_unique<host::Mount>();
        if (!mount_->Start(ombrel::_start)) Die("handler did not start");
        client_ = std::make_unique<host::DosClient>(mount_->Port());
    }

    SchedulerScope scheduler_;  // first in, last out: every process here runs on it
    std::unique_ptr<host::Mount> mount_;
    std::unique_ptr<host::DosClient> client_;
};

// Reads an open file to its end in requests of `request` bytes; the count.
inline size_t ReadAll(host::DosClient& dos, FileHandle* fh, uint8_t* buffer, size_t size,
                      size_t request = kRequestSize) {
    size_t done = 0;
    while (done < size) {
        SIPTR n = dos.Read(fh, buffer + done, SIPTR(std::min(request, size - done)));
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

inline size_t WriteAll(host::DosClient& dos, FileHandle* fh, const uint8_t* data, size_t size,
                       size_t request = kRequestSize) {
    size_t done = 0;
    while (done < size) {
        SIPTR n = dos.Write(fh, data + done, SIPTR(std::min(request, size - done)));
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

}  // namespace benchkit
