// The hosted disk device, "d64.device": a trackdisk-style device over a
// D64 image, one drive per unit. Block b is at byte offset b * 256.
//
// Images of 174,848 bytes (683 blocks) and of 175,531 bytes (683 blocks and
// one error byte per block: 0x00 or 0x01 reads fine, any other code makes
// the reads of that block fail) are accepted; anything else is refused at
// insertion and the drive stays empty. The blocks of an image file are read
// from it when they are asked for. Only ETD_WRITE (and CMD_WRITE) change the
// image file. Written blocks are kept in memory, at most 128 of them, and
// reach the file in the order they were written when the buffer is full, at
// ETD_UPDATE (which also makes them durable: fsync), at an eject and when
// another medium goes in. Blocks kept close together in increasing order go
// in one write with the unchanged blocks between them, except where that
// would need room on the file system (a sparse file's holes, a file system
// that copies on write, one that ran out of room): then only the kept ones.
// The unchanged blocks go as the drive last read them, unless the file's
// times moved since; under times of whole seconds, which may not move for
// another program's write in the same second, they are read again first.
// A write the file does not take drops the kept
// blocks after it, and from then on the medium takes no writes and no
// ETD_UPDATE succeeds, until a medium (this one again or another) goes in:
// the file stays a prefix of the writes. A failed fsync does the same: the
// system may have kept later pages and dropped earlier ones.
//
// While a drive holds an image file it holds an advisory lock (flock) on
// it: exclusive for a writable medium, shared for a write-protected one, so
// that two programs never write one image at the same time.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/types.h"

namespace host {

constexpr const char* kDiskDeviceName = "d64.device";
constexpr long kImageBlocks = 683;
constexpr long kImageSize = 683 * 256;              // 174,848
constexpr long kImageSizeWithErrors = 683 * 257;    // 175,531

// How InsertFile waits for an image another holder has locked.
struct LockWait {
    double seconds = 0;  // how long to wait at most; 0: refuse at once
    // Called once, with what is waited for, when the wait begins.
    std::function<void(const std::string& what)> onWait;
    // Asked while waiting: true gives the wait up at once (Ctrl-C).
    std::function<bool()> cancelled;
};

// Who holds a lock on the file open at fd, as far as the system tells
// (/proc/locks): "process 123 (ombrel)", or "" when it does not say.
std::string LockHolder(int fd);
// Takes the lock a medium holds on the file open at fd (shared or
// exclusive), waiting as `wait` says. "" or why not, naming the holder;
// path is the file's name for the message.
std::string AwaitLock(int fd, const std::string& path, bool shared, const LockWait& wait);

class DiskDrive {
public:
    // Every insertion, ejection and change of write protection bumps the
    // change count and calls the installed change interrupts. Ejecting an
    // empty drive, protecting an empty drive, setting the protection a disk
    // already has, and a refused insertion change nothing (a disk already in
    // the drive stays). Inserting into a full drive swaps the disk: one change.

    // Inserts an image file. A file that cannot be opened for writing (or
    // readOnly) is a write-protected medium. Returns "" on success, else
    // a message saying why the image was refused (the drive is then empty).
    // An image another holder has locked is waited for as `wait` says, and
    // refused after that with a message naming the holder.
    std::string InsertFile(const std::string& path, bool readOnly = false, const LockWait& wait = {});
    // Inserts an image held in memory; Image() shows its bytes.
    std::string InsertBytes(const std::vector<uint8_t>& image, bool readOnly = false);
    // Ejecting makes what was written durable first (see Flush).
    void Eject();
    // Makes every write to the image file durable (fsync). Returns "" or
    // why it is not: a failed fsync or write, here or in an earlier
    // ETD_UPDATE, is reported in detail once, and every later Flush fails
    // too until a medium goes in again.
    std::string Flush();
    // Whether the image file holds writes no fsync has made durable yet.
    bool Unsynced() const;
    // Whether another program changed the image file (its size or times)
    // since the drive took it or last asked, with the drive's own writes
    // not counted; what the drive had read of the file is then forgotten.
    // Times of whole seconds (a file system that keeps no fraction) tell
    // nothing in the second of the drive's last look and the next: the
    // file counts as changed until that time is over. A file system that
    // stamps finer, but coarsely, misses a change in the tick of the
    // drive's last look.
    bool ChangedElsewhere();
    bool HasDisk() const;
    void SetProtected(bool on);
    bool Protected() const;
    ULONG ChangeCount() const;
    // The current medium's bytes as reads see them (an image file with the
    // writes kept for it), 683 * 256 bytes without the error bytes; empty
    // when the drive is empty or its file cannot be read.
    std::vector<uint8_t> Image() const;

    // Test controls.
    // Fail the next `times` reads (or writes) of block; times -1: always.
    void FailReads(long block, long times);
    void FailWrites(long block, long times);
    // Fail transfer number n (counted from 1 from now on, reads and writes
    // separately); with always, that one and every later one.
    void FailReadNumber(long n, bool always = false);
    void FailWriteNumber(long n, bool always = false);
    // Fail the next `times` fsyncs of the image file with EIO (-1: always).
    void FailSyncs(long times);
    // The image file takes only `bytes` more bytes of the device's write
    // calls, as a file system that fills up: the call that reaches the limit
    // is cut short there and every later one fails with ENOSPC (-1: no limit).
    void LimitFileWrites(long bytes);
    // Image files inserted from now on are taken for files on a file system
    // that copies on write (cleared by ClearFaults).
    void TakeAsCopyOnWrite(bool on);
    // The image file's times are taken in whole seconds, as a file system
    // that keeps no fraction stamps them (cleared by ClearFaults).
    void TakeTimesAsWholeSeconds(bool on);
    void ClearFaults();
    // Transfers done so far (ETD_READ/CMD_READ and ETD_WRITE/CMD_WRITE).
    long Reads(long block) const;
    long Writes(long block) const;
    long TotalReads() const;
    long TotalWrites() const;
    long Updates() const;      // ETD_UPDATE commands
    long Clears() const;       // ETD_CLEAR commands
    long MotorOffs() const;    // TD_MOTOR with length 0
    bool MotorOn() const;
    void ResetCounters();
    // Each block transfer sleeps this long (a slow drive).
    void SetTransferDelayMicros(long micros);
    // From now on every block write the medium takes is appended to *log,
    // in the order taken (nullptr: no more). The crash tests replay each
    // prefix of it.
    struct WrittenBlock {
        long block;
        std::vector<uint8_t> data;
    };
    // With updates, every ETD_UPDATE that succeeds adds an entry of block
    // -1 (no data): the writes before it are durable, on any medium.
    void RecordWrites(std::vector<WrittenBlock>* log, bool updates = false);
    // From now on every write call the device makes to the image file is
    // appended to *log: where it starts and what it wrote, a block or a run
    // of blocks that follow each other in the file (nullptr: no more).
    void RecordFileWrites(std::vector<WrittenBlock>* log);

    struct State;
    State* state;
};

// The drive of unit n of "d64.device" (created on first use).
DiskDrive& Drive(ULONG unit = 0);

}  // namespace host
