// "d64.device": a trackdisk-style device over a D64 image, one DiskDrive per
// unit. An image file is read when its blocks are asked for, a window of
// them at a time, into the drive's picture of the file, which also follows
// every write the drive makes: a run of kept blocks goes out from it in one
// write, the unchanged blocks between them with it, none read again.
// Written blocks are kept, in the
// order they came, until an update, an eject, a change of medium or a full
// buffer writes them to the image file in that same order: a file cut short
// at any moment holds a prefix of the writes, as a drive that stopped would.
#include "host/disk_device.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <bitset>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "host/device_base.h"
#include "platform/devices.h"

namespace host {

namespace {

constexpr ULONG kBlockSize = 256;
constexpr ULONG kMaxUnits = 16;
constexpr long kBlocks = long(kImageSize / kBlockSize);
// Written blocks kept before they go to the file unasked: a bound on what
// a crash between two updates can take with it.
constexpr size_t kMaxPendingWrites = 128;
// The most blocks one write to the file covers: a run of kept blocks in
// increasing order, with the blocks between them written as the file holds
// them. 32 KiB: a handler's write of a file spreads its blocks a few
// sectors apart over a track or two.
constexpr size_t kMaxRunBlocks = 128;
// Blocks read from the image file in one go (a window), aligned to their
// own size. The idle loader reads every block in order and a file's chain
// stays mostly within a track or two, so one pread serves many reads.
constexpr long kWindowBlocks = 32;

// A block written to the medium and not yet to the image file.
struct PendingWrite {
    long block;
    std::array<uint8_t, kBlockSize> bytes;
};

constexpr std::array<int16_t, kBlocks> NothingPending() {
    std::array<int16_t, kBlocks> none{};
    none.fill(-1);
    return none;
}

// Error-info bytes that mean "read fine"; every other code is a bad block.
bool GoodErrorCode(uint8_t code) { return code == 0x00 || code == 0x01; }

// One "fail these transfers" rule: by block, times left (-1: always).
struct NumberRule {
    long n = 0;         // 0: no rule
    bool always = false;
    long seen = 0;      // transfers counted since the rule was set
};

// Counts one transfer against a number rule; true when it must fail.
bool HitsNumberRule(NumberRule& rule) {
    if (rule.n <= 0) return false;
    ++rule.seen;
    return rule.seen == rule.n || (rule.always && rule.seen > rule.n);
}

// Consumes one failure of a by-block rule; true when it must fail.
bool HitsBlockRule(std::map<long, long>& rules, long block) {
    auto it = rules.find(block);
    if (it == rules.end()) return false;
    if (it->second < 0) return true;
    if (--it->second == 0) rules.erase(it);
    return true;
}

}  // namespace

// The unit structure handed out in io_Unit, leading back to its drive.
struct DriveUnit : Unit {
    DiskDrive* drive = nullptr;
};

struct DiskDrive::State {
    DriveUnit unit{};

    mutable std::mutex lock;  // everything below
    bool present = false;
    bool writeProtected = false;
    bool fileReadOnly = false;  // the image file is not to be written (opened for reading, or no write permission)
    ULONG changeCount = 0;
    std::vector<uint8_t> data;    // an image held in memory: 683 * 256 bytes while present; empty for a file
    std::vector<uint8_t> errors;  // 683 error-info bytes, or empty
    int fd = -1;                  // image file, or -1 for an image in memory
    std::string path;             // the name the image file was inserted by ("" for one in memory)
    bool pathIsLink = false;      // that name was a symbolic link then
    // The image file's bytes as the drive knows them: for each block marked
    // in known, what the file holds there now. Filled by reads (a window at
    // a time) and by every write the drive makes to the file; forgotten
    // (ForgetPicture) when the medium goes, a write fails, or another
    // program is seen to have changed the file. Allocated on first use and
    // kept for the drive's life; its pages cost memory only once touched.
    std::unique_ptr<uint8_t[]> picture;
    std::bitset<size_t(kBlocks)> known;
    // The file had a hole (a sparse image) when last looked at: each run
    // then looks again whether its blocks between lie in one.
    bool mayHaveHoles = false;
    bool motor = false;
    bool unsynced = false;        // writes not yet durable: pending, or in the file before an fsync
    std::vector<PendingWrite> pending;  // written blocks not yet in the file, oldest first
    // For each block, the index in pending of its newest kept write, or -1.
    std::array<int16_t, kBlocks> newestPending = NothingPending();
    std::string syncError;        // a failed fsync not yet reported by Flush, or ""
    // A write to the image file failed and the kept writes after it were
    // dropped (the file holds a prefix of the writes, and only stays one if
    // nothing more is written to it), or an fsync failed (the file may hold
    // any mix of the writes since the last one). Set by WritePending and
    // SyncFile; cleared by Load when a medium goes in. While set the medium
    // takes no writes, no update succeeds and every Flush reports it.
    bool writeLost = false;
    long syncFaults = 0;          // test control: fsyncs still to fail (-1: all)
    long fileRoom = -1;           // test control: bytes the file still takes (-1: no limit)
    // Write only the kept blocks, never the unchanged ones between them: the
    // file system copies on write, or ran out of room for a run. Set at
    // insertion (and by WriteRun), for the medium in the drive.
    bool keptOnly = false;
    bool copyOnWrite = false;     // test control: take every image file for one that copies on write
    // The image file's identity, size and times as this drive last left
    // it: at insertion, and after each of its own writes. Any other change
    // to them is another program's (see ChangedElsewhere).
    struct stat stamp {};
    // The device and inode of the file open at fd, taken at insertion: an
    // open file keeps them for as long as it is open, so a look by the
    // image's name that finds them has looked at that very file.
    dev_t openDev = 0;
    ino_t openIno = 0;
    bool openKnown = false;  // the insertion could look at the file
    // The clock's second just before that look at the file. A file system
    // that stamps whole seconds (or two) gives a change in the second of
    // the stamp the same time again, so the stamp shows every later change
    // only once its second lies two behind this one (see StampSettled).
    time_t stampSeen = 0;
    bool wholeSecondTimes = false;  // test control: stamps keep whole seconds, as such a file system does
    // Another program changed the image file before one of the drive's
    // writes; told by the next ChangedElsewhere.
    bool changedElsewhere = false;

    std::map<long, long> readFaults, writeFaults;
    NumberRule readNumber, writeNumber;
    std::vector<long> reads = std::vector<long>(kBlocks), writes = std::vector<long>(kBlocks);
    long totalReads = 0, totalWrites = 0, updates = 0, clears = 0, motorOffs = 0;
    long delayMicros = 0;
    std::vector<DiskDrive::WrittenBlock>* writeLog = nullptr;  // see RecordWrites
    bool logUpdates = false;                                   // successful updates go into writeLog too
    std::vector<DiskDrive::WrittenBlock>* fileLog = nullptr;   // see RecordFileWrites

    // TD_ADDCHANGEINT requests kept until TD_REMCHANGEINT. Guarded by
    // interruptLock rather than lock, so that the interrupt code runs
    // outside the device lock but never after its request was taken off.
    std::recursive_mutex interruptLock;
    std::vector<IORequest*> changeRequests;
};

namespace {

// Calls every installed change interrupt, from the calling thread.
void FireChangeInterrupts(DiskDrive::State& s) {
    std::lock_guard<std::recursive_mutex> guard(s.interruptLock);
    for (IORequest* request : s.changeRequests) {
        auto* interrupt = static_cast<Interrupt*>(reinterpret_cast<IOStdReq*>(request)->io_Data);
        if (interrupt && interrupt->is_Code) interrupt->is_Code(interrupt->is_Data);
    }
}

std::string CheckImageSize(const std::string& what, size_t size) {
    if (size == size_t(kImageSize) || size == size_t(kImageSizeWithErrors)) return "";
    return what + " is " + std::to_string(size) + " bytes; a D64 image must be " +
           std::to_string(kImageSize) + " bytes, or " + std::to_string(kImageSizeWithErrors) +
           " bytes with error information";
}

// Reads size bytes at offset of fd into out; false on a read error or a
// file that ends before them.
bool ReadAt(int fd, uint8_t* out, size_t size, off_t offset) {
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, out + done, size - done, offset + off_t(done));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        done += size_t(got);
    }
    return true;
}

// The record of every write to an image file and every fsync that made
// them durable, for replaying a crash or a power loss at any point of them
// afterwards: the file named by OMBREL_WRITE_LOG, when set, takes one entry
// per event, appended in a single write so that the entries of several
// programs writing at once stay whole. An entry is a kind byte ('W' a
// write, 'S' a completed fsync), the offset (8 bytes) and the length (4
// bytes), little-endian, then the bytes written. -1: no record kept.
// The record holds every byte written to a disk and the name comes from the
// environment, so it is kept only as the caller's own plain file: never for
// a program run with raised privileges (secure_getenv), never through a
// symbolic link, never into a FIFO or device (opened without blocking, then
// refused), and created readable by its owner alone.
int WriteLogFd() {
    static const int fd = [] {
        const char* path = secure_getenv("OMBREL_WRITE_LOG");
        if (!path || !*path) return -1;
        int log = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
        if (log < 0) return -1;
        struct stat info;
        if (fstat(log, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != geteuid()) {
            close(log);
            return -1;
        }
        return log;
    }();
    return fd;
}

void LogFileEvent(char kind, off_t offset, const iovec* parts, int count, size_t length) {
    int fd = WriteLogFd();
    if (fd < 0) return;
    std::vector<uint8_t> entry(13);
    entry[0] = uint8_t(kind);
    for (int i = 0; i < 8; ++i) entry[1 + size_t(i)] = uint8_t(uint64_t(offset) >> (8 * i));
    for (int i = 0; i < 4; ++i) entry[9 + size_t(i)] = uint8_t(uint32_t(length) >> (8 * i));
    for (int i = 0; i < count && length > 0; ++i) {
        size_t part = std::min(length, parts[i].iov_len);
        auto* base = static_cast<const uint8_t*>(parts[i].iov_base);
        entry.insert(entry.end(), base, base + part);
        length -= part;
    }
    for (size_t done = 0; done < entry.size();) {
        ssize_t put = write(fd, entry.data() + done, entry.size() - done);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return;
        done += size_t(put);
    }
}

// One write call of parts to the image file, cut short where the test limit on
// what the file takes says.
ssize_t PutParts(DiskDrive::State& s, const iovec* parts, int count, off_t offset) {
    if (s.fileRoom < 0 && count == 1) return pwrite(s.fd, parts[0].iov_base, parts[0].iov_len, offset);
    if (s.fileRoom < 0) return pwritev(s.fd, parts, count, offset);
    if (s.fileRoom == 0) {
        errno = ENOSPC;
        return -1;
    }
    iovec cut[kMaxRunBlocks];
    int taken = 0;
    for (size_t room = size_t(s.fileRoom); taken < count && room > 0; ++taken) {
        cut[taken] = {parts[taken].iov_base, std::min(parts[taken].iov_len, room)};
        room -= cut[taken].iov_len;
    }
    ssize_t put = pwritev(s.fd, cut, taken, offset);
    if (put > 0) s.fileRoom -= put;
    return put;
}

// The picture of the file after bytes [at, at + length) of it became
// bytes: whole blocks are known from now on, a block written in part is
// not.
void PictureWritten(DiskDrive::State& s, off_t at, const uint8_t* bytes, size_t length) {
    if (!s.picture || length == 0) return;
    if (bytes != s.picture.get() + at) std::memcpy(s.picture.get() + at, bytes, length);
    off_t end = at + off_t(length);
    for (off_t block = at / kBlockSize; block * off_t(kBlockSize) < end; ++block) {
        bool whole = block * off_t(kBlockSize) >= at && (block + 1) * off_t(kBlockSize) <= end;
        s.known[size_t(block)] = whole;
    }
}

// Writes parts[0, count) to the image file at offset with as few pwritev
// calls as the file allows (more only after a short write). 0 or errno;
// *reached (when given) gets the offset the file holds the parts up to.
// The picture of the file follows what went out.
int PutRun(DiskDrive::State& s, iovec* parts, int count, off_t offset, off_t* reached = nullptr) {
    iovec* next = parts;
    int left = count;
    while (left > 0) {
        ssize_t put = PutParts(s, next, left, offset);
        if (put < 0 && errno == EINTR) continue;
        if (put < 0) return errno;
        if (put == 0) return EIO;
        if (s.fileLog) s.fileLog->push_back({long(offset / kBlockSize), {}});
        LogFileEvent('W', offset, next, left, size_t(put));
        off_t at = offset;
        offset += put;
        if (reached) *reached = offset;
        for (size_t done = size_t(put); done > 0;) {  // step over what went out
            size_t part = std::min(done, next->iov_len);
            auto* base = static_cast<uint8_t*>(next->iov_base);
            PictureWritten(s, at, base, part);
            at += off_t(part);
            if (s.fileLog) s.fileLog->back().data.insert(s.fileLog->back().data.end(), base, base + part);
            next->iov_base = base + part;
            next->iov_len -= part;
            done -= part;
            if (next->iov_len == 0) ++next, --left;
        }
    }
    return 0;
}

// Writes s.pending[first, first + count) one group of adjacent blocks per
// call, nothing between them: the blocks are in increasing order, so the
// file still passes only through prefixes of the writes. 0 or errno.
int WriteKeptOnly(DiskDrive::State& s, size_t first, size_t count) {
    for (size_t i = 0; i < count;) {
        iovec parts[kMaxRunBlocks];
        size_t n = 0;
        do {
            parts[n] = {s.pending[first + i + n].bytes.data(), kBlockSize};
            ++n;
        } while (i + n < count && s.pending[first + i + n].block == s.pending[first + i + n - 1].block + 1);
        if (int error = PutRun(s, parts, int(n), off_t(s.pending[first + i].block) * kBlockSize)) return error;
        i += n;
    }
    return 0;
}

// Whether bytes [from, to) of the image file hold a hole: writing there
// makes the file system find room, also for a block written unchanged.
bool HasHole(int fd, off_t from, off_t to) {
    off_t hole = lseek(fd, from, SEEK_HOLE);
    return hole >= 0 && hole < to;
}

// The picture of the file, made on first use.
uint8_t* Picture(DiskDrive::State& s) {
    // Not value-initialized: only the blocks marked known are ever read, and
    // pages never touched cost no memory.
    if (!s.picture) s.picture.reset(new uint8_t[size_t(kImageSize)]);
    return s.picture.get();
}

// Reads blocks [first, first + count) of the image file into the picture;
// false when the file cannot be read there.
bool ReadIntoPicture(DiskDrive::State& s, long first, long count) {
    if (!ReadAt(s.fd, Picture(s) + first * kBlockSize, size_t(count) * kBlockSize, off_t(first) * kBlockSize))
        return false;
    for (long b = first; b < first + count; ++b) s.known[size_t(b)] = true;
    return true;
}

// Makes the picture hold every block of [from, to] (block numbers) that
// it does not know yet, reading them from the file in one go; false when
// the file cannot be read there.
bool KnowBlocks(DiskDrive::State& s, long from, long to) {
    while (from <= to && s.known[size_t(from)]) ++from;
    while (to >= from && s.known[size_t(to)]) --to;
    return from > to || ReadIntoPicture(s, from, to - from + 1);
}

// Writes s.pending[first, first + count), blocks in increasing order at
// most kMaxRunBlocks apart from the first to the last, as one run: the
// blocks between them go too, as the file holds them now (the picture,
// read first where it does not know them yet), so the file is written
// once from the first block to the last, in one write from the picture.
// Where writing an unchanged block needs room (a hole in a sparse file, a
// file system that copies on write) only the kept blocks go; and a run the
// file system has no room for is tried again that way, from where it
// stopped, since the blocks between may be what took the room. 0 or errno.
int WriteRun(DiskDrive::State& s, size_t first, size_t count) {
    static_assert(kMaxRunBlocks <= IOV_MAX && kMaxPendingWrites <= kMaxRunBlocks);
    const long from = s.pending[first].block;
    const long last = s.pending[first + count - 1].block;
    const size_t span = size_t(last - from + 1);
    if (span == count) return WriteKeptOnly(s, first, count);
    const off_t start = off_t(from) * kBlockSize;
    const off_t end = start + off_t(span * kBlockSize);
    // What lies between that cannot be read goes unwritten too.
    if (s.keptOnly || (s.mayHaveHoles && HasHole(s.fd, start, end)) || !KnowBlocks(s, from, last))
        return WriteKeptOnly(s, first, count);
    // The run's blocks go into the picture, which holds the file's bytes
    // between them; until the write takes them, the picture does not know
    // them.
    uint8_t* picture = Picture(s);
    for (size_t i = 0; i < count; ++i) {
        const PendingWrite& write = s.pending[first + i];
        std::memcpy(picture + write.block * kBlockSize, write.bytes.data(), kBlockSize);
        s.known[size_t(write.block)] = false;
    }
    iovec whole = {picture + start, span * kBlockSize};
    off_t reached = start;
    int error = PutRun(s, &whole, 1, start, &reached);
    if (error != ENOSPC && error != EDQUOT) return error;
    s.keptOnly = true;
    size_t done = 0;  // the kept blocks the file holds whole
    while (done < count && off_t(s.pending[first + done].block + 1) * kBlockSize <= reached) ++done;
    return WriteKeptOnly(s, first + done, count - done);
}

// Keeps the first failure for Flush to report.
void KeepSyncError(DiskDrive::State& s, const char* what, int error) {
    if (s.syncError.empty()) s.syncError = std::string(what) + std::strerror(error);
}

// Drops what the drive knows of the image file's bytes.
void ForgetPicture(DiskDrive::State& s) { s.known.reset(); }

// The image file is new to the drive, or another program changed it: what
// the drive knew of it is dropped, and whether it has holes looked at anew.
void FileChanged(DiskDrive::State& s) {
    ForgetPicture(s);
    s.mayHaveHoles = s.fd >= 0 && HasHole(s.fd, 0, off_t(kImageSize));
}

// Empties the kept writes.
void ForgetPending(DiskDrive::State& s) {
    for (const PendingWrite& write : s.pending) s.newestPending[size_t(write.block)] = -1;
    s.pending.clear();
}

// Whether two looks at the image file see it unchanged. The times are
// taken at the finest grain the file system keeps: one that stamps a
// change after a look at its times with a finer time than the look saw
// tells every later change apart.
bool SameStamp(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// One look at the image file: its stat, and the clock's second just
// before it was taken.
struct Look {
    struct stat file {};
    time_t second = 0;
};

// The clock's second for a look about to be taken.
time_t SecondNow() {
    struct timespec clock {};
    clock_gettime(CLOCK_REALTIME, &clock);
    return clock.tv_sec;
}

// The times of a look as the file system keeps them (the test control for
// one of whole seconds drops the fraction).
void AsKept(const DiskDrive::State& s, struct stat& file) {
    if (s.wholeSecondTimes) file.st_mtim.tv_nsec = file.st_ctim.tv_nsec = 0;
}

// Looks at the image file through its descriptor; false when it cannot.
bool LookAtFile(const DiskDrive::State& s, Look* look) {
    look->second = SecondNow();
    if (s.fd < 0 || fstat(s.fd, &look->file) != 0) return false;
    AsKept(s, look->file);
    return true;
}

// Takes a look at the image file for its stamp; whether the file changed
// since the drive last looked. The caller holds s.lock.
bool StampMovedTo(DiskDrive::State& s, const Look& look) {
    // An unchanged stamp keeps the second it was first seen in: a change
    // missed in that second is still in it.
    if (SameStamp(look.file, s.stamp)) return false;
    s.stamp = look.file;
    s.stampSeen = look.second;
    return true;
}

// Whether the image file changed since the drive last looked (the stamp
// is then taken anew); the caller holds s.lock.
bool StampMoved(DiskDrive::State& s) {
    Look look;
    return LookAtFile(s, &look) && StampMovedTo(s, look);
}

// Whether every change to the image file since the stamp was taken shows
// in its times. A stamp with a fraction of a second was made by a file
// system that stamps finer than that. One of whole seconds (one or two
// of them a tick) tells a later change only if the stamp's second was
// over when the drive looked: until then another program's write may
// carry the very same times, and what the drive knows of the file can
// only be taken as it is by reading it again.
bool StampSettled(const DiskDrive::State& s) {
    if (s.fd < 0 || s.stamp.st_ctim.tv_nsec != 0) return true;
    return s.stampSeen >= s.stamp.st_ctim.tv_sec + 2;
}

// Whether a look that found the stamp unchanged, but not yet settled, was
// taken late enough to settle it (its second is then kept as the stamp's):
// a change after it carries a later time than the stamp's. The caller
// takes every change the stamp could not tell before it as made, once,
// at this look; else the stamp of the drive's own last write would stay
// unsettled, and tell a change at every look, until the drive writes
// again.
bool SettledBy(DiskDrive::State& s, const Look& look) {
    if (look.second < s.stamp.st_ctim.tv_sec + 2) return false;
    s.stampSeen = look.second;
    return true;
}

// Notes a change by another program since the drive last looked, and drops
// what the drive read of the file when the stamp moved or cannot yet rule
// a change out, so that the next reads tell what the file holds now.
// A look just taken (by the image's name, of the file open at fd) serves
// when given; else the drive looks itself.
void ForgetWhatAnotherProgramMayHaveWritten(DiskDrive::State& s, const Look* taken = nullptr) {
    bool settled = StampSettled(s);
    Look own;
    const Look* look = taken ? taken : LookAtFile(s, &own) ? &own : nullptr;
    bool moved = look && StampMovedTo(s, *look);
    if (moved) s.changedElsewhere = true;
    if (moved || !settled) FileChanged(s);
    // What this look settles is dropped above and told at the next
    // ChangedElsewhere, as an unsettled stamp is.
    if (look && !moved && !settled && SettledBy(s, *look)) s.changedElsewhere = true;
}

// Writes the kept blocks to the file in the order they were written; the
// caller holds s.lock. Consecutive kept blocks in increasing order, close
// together, go out as one run with the blocks between them as they are: a
// write is cut short, if at all, at a page boundary (a block boundary) with
// what lies before the cut written, and the blocks of a run before any page
// boundary are the first ones of the run, so the file passes only through
// prefixes of the writes. Nothing is reordered. After a failure the rest is
// dropped (the failure is kept for Flush) and the medium takes no more
// writes: the file then holds a prefix of the writes, and keeps holding it.
// `taken`, when given, is a look at the file made just now (see SyncFile).
bool WritePending(DiskDrive::State& s, const Look* taken = nullptr) {
    // A change by another program since the drive last wrote is noted
    // before the drive's own writes move the stamp, and what the drive
    // knew of the file is read again before it writes any of it back.
    // Under a stamp that cannot tell a change in its own second, the
    // blocks between the kept ones are read again too, rather than written
    // back from a picture another program's write may have made stale.
    if (!s.pending.empty()) ForgetWhatAnotherProgramMayHaveWritten(s, taken);
    int error = 0;
    for (size_t first = 0; first < s.pending.size() && error == 0;) {
        size_t count = 1;
        while (first + count < s.pending.size() &&
               s.pending[first + count].block > s.pending[first + count - 1].block &&
               size_t(s.pending[first + count].block - s.pending[first].block) < kMaxRunBlocks)
            ++count;
        error = WriteRun(s, first, count);
        first += count;
    }
    if (error != 0) {
        KeepSyncError(s, "the image could not be written: ", error);
        s.writeLost = true;
    }
    bool wrote = !s.pending.empty();
    ForgetPending(s);
    // After a failed write the file is not looked at again for this
    // medium's writes; what it holds is read anew.
    if (error != 0) ForgetPicture(s);
    if (wrote) StampMoved(s);  // the file as these writes left it
    return error == 0;
}

// Keeps a write of block for the image file; the caller holds s.lock. A
// block written again with no other write in between replaces its kept
// copy: the file then skips the state after the earlier copy alone, and
// every state it passes through is still a prefix of the writes. false when
// a full buffer could not be written out, or an earlier write was lost.
bool KeepWrite(DiskDrive::State& s, long block, const uint8_t* bytes) {
    if (s.writeLost) return false;
    if (s.pending.empty() || s.pending.back().block != block) {
        if (s.pending.size() >= kMaxPendingWrites && !WritePending(s)) return false;
        if (s.pending.capacity() == 0) s.pending.reserve(kMaxPendingWrites);
        s.newestPending[size_t(block)] = int16_t(s.pending.size());
        s.pending.push_back({block, {}});
    }
    std::memcpy(s.pending.back().bytes.data(), bytes, kBlockSize);
    s.unsynced = true;
    return true;
}

// Copies block of a medium held in a file to out: its newest kept write,
// else the file's bytes, read a window of blocks at a time; the caller
// holds s.lock. false when the file cannot be read there.
bool ReadFromFile(DiskDrive::State& s, long block, uint8_t* out) {
    int16_t kept = s.newestPending[size_t(block)];
    if (kept >= 0) {
        std::memcpy(out, s.pending[size_t(kept)].bytes.data(), kBlockSize);
        return true;
    }
    if (!s.known[size_t(block)]) {
        long first = block - block % kWindowBlocks;
        if (!ReadIntoPicture(s, first, std::min(kWindowBlocks, kBlocks - first))) return false;
    }
    std::memcpy(out, s.picture.get() + block * kBlockSize, kBlockSize);
    return true;
}

// Whether the name the image file was inserted by now names another file
// (renamed over, or made a symbolic link elsewhere): whatever the drive
// writes goes to a file nobody will find under that name. When the name
// still names the file, *look gets what the look by the name saw: the
// open file's own stat, as a look through its descriptor would give it.
bool Replaced(const DiskDrive::State& s, Look* look, bool* looked) {
    *looked = false;
    if (s.fd < 0 || s.path.empty()) return false;
    struct stat open {};
    if (s.openKnown) {
        open.st_dev = s.openDev;
        open.st_ino = s.openIno;
    } else if (fstat(s.fd, &open) != 0) {
        return false;
    }
    look->second = SecondNow();
    struct stat& named = look->file;
    int found = s.pathIsLink ? stat(s.path.c_str(), &named) : lstat(s.path.c_str(), &named);
    if (found != 0 || !S_ISREG(named.st_mode) || open.st_dev != named.st_dev || open.st_ino != named.st_ino)
        return true;
    AsKept(s, named);
    *looked = true;
    return false;
}

// Makes the medium's writes durable; the caller holds s.lock. A failure is
// kept for Flush to report: after a failed fsync the system may have dropped
// the written pages, so a later fsync that works proves nothing about them.
void SyncFile(DiskDrive::State& s) {
    if (s.fd < 0 || s.fileReadOnly || !s.unsynced) return;
    Look named;
    bool looked = false;
    if (!s.writeLost && Replaced(s, &named, &looked)) {
        // Told loudly, and no more writes are taken, rather than going on
        // writing a file that is no longer the image.
        if (s.syncError.empty())
            s.syncError = "the image was replaced while in use: " + s.path + " no longer names the file written";
        s.writeLost = true;
    }
    // The look by the name found the file open here: it is the look at the
    // file the writes need before them, taken an instant earlier.
    if (!WritePending(s, looked ? &named : nullptr)) return;
    int error = 0;
    if (s.syncFaults != 0) {
        if (s.syncFaults > 0) --s.syncFaults;
        error = EIO;
    } else if (fsync(s.fd) != 0) {
        error = errno;
    }
    if (error == 0) {
        LogFileEvent('S', 0, nullptr, 0, 0);
        s.unsynced = false;
    } else {
        // The system may have dropped some of the written pages and kept
        // later ones: the file no longer holds a prefix of the writes, and
        // writing on over it would build on what may not be there.
        KeepSyncError(s, "the image could not be made durable (fsync): ", error);
        s.writeLost = true;
    }
}

}  // namespace

// ---- Locks -----------------------------------------------------------------

namespace {

// Text another program chose, fit for a terminal: control characters (C0,
// DEL, C1 as a byte or in UTF-8) and the backslash become \xNN.
std::string WithoutControls(const std::string& text) {
    std::string shown;
    for (size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        bool utf8C1 = c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80;
        if (c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == '\\' || utf8C1) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            shown += escape;
            if (utf8C1) {
                std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned char>(text[++i]));
                shown += escape;
            }
        } else {
            shown += static_cast<char>(c);
        }
    }
    return shown;
}

// The command name of process pid (its /proc comm line), or "". The
// process chooses it, so it is shown without its control characters.
std::string ProcessName(const char* pid) {
    std::string path = std::string("/proc/") + pid + "/comm";
    FILE* comm = std::fopen(path.c_str(), "re");
    if (!comm) return "";
    char name[64] = "";
    if (!std::fgets(name, sizeof name, comm)) name[0] = 0;
    std::fclose(comm);
    name[std::strcspn(name, "\n")] = 0;
    return WithoutControls(name);
}

}  // namespace

std::string LockHolder(int fd) {
    struct stat info {};
    if (fstat(fd, &info) != 0) return "";
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(info.st_dev), minor(info.st_dev),
                  static_cast<unsigned long>(info.st_ino));
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:56789 0 EOF"; waiters carry "->".
    // Plain stdio: the tool is linked statically and streams would bring
    // their locale machinery along for this one file.
    FILE* locks = std::fopen("/proc/locks", "re");
    if (!locks) return "";
    std::string holder;
    char* line = nullptr;
    size_t capacity = 0;
    while (holder.empty() && getline(&line, &capacity, locks) >= 0) {
        char kind[16] = "", pid[32] = "", file[64] = "";
        if (std::sscanf(line, "%*s %15s", kind) != 1 || std::strcmp(kind, "->") == 0) continue;
        if (std::sscanf(line, "%*s %*s %*s %*s %31s %63s", pid, file) != 2) continue;
        if (std::strcmp(file, id) != 0 || pid[0] == '-') continue;
        holder = std::string("process ") + pid;
        std::string name = ProcessName(pid);
        if (!name.empty()) holder += " (" + name + ")";
    }
    std::free(line);
    std::fclose(locks);
    return holder;
}

namespace {

std::chrono::steady_clock::time_point Deadline(const LockWait& wait) {
    return std::chrono::steady_clock::now() +
           std::chrono::milliseconds(long(wait.seconds > 0 ? wait.seconds * 1000 : 0));
}

// Takes the lock a medium of this kind holds on fd: shared for a protected
// one, exclusive else. Waits as `wait` says; "" or why the image is refused.
std::string LockImage(int fd, const std::string& path, bool shared, const LockWait& wait,
                      std::chrono::steady_clock::time_point deadline, bool* told) {
    int operation = (shared ? LOCK_SH : LOCK_EX) | LOCK_NB;
    for (;;) {
        if (flock(fd, operation) == 0) return "";
        if (errno == EINTR) continue;
        // A file system without locks cannot tell us about other writers;
        // refusing every image on it would help nobody.
        if (errno == ENOLCK || errno == EOPNOTSUPP) return "";
        if (errno != EWOULDBLOCK) return "cannot lock " + path + ": " + std::strerror(errno);
        std::string holder = LockHolder(fd);
        std::string what = path + " is in use" + (holder.empty() ? "" : " by " + holder);
        if (std::chrono::steady_clock::now() >= deadline) {
            if (*told) {
                char waited[64];
                std::snprintf(waited, sizeof waited, " (waited %g s)", wait.seconds);
                what += waited;
            }
            return what;
        }
        if (wait.cancelled && wait.cancelled()) return what + " (interrupted while waiting)";
        if (!*told && wait.onWait) wait.onWait(what);
        *told = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Whether path still names the file open at fd: a file replaced while we
// waited for its lock is not the image asked for any more.
bool StillAtPath(int fd, const std::string& path) {
    struct stat open {}, named {};
    if (fstat(fd, &open) != 0 || stat(path.c_str(), &named) != 0) return false;
    return open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

}  // namespace

std::string AwaitLock(int fd, const std::string& path, bool shared, const LockWait& wait) {
    bool told = false;
    return LockImage(fd, path, shared, wait, Deadline(wait), &told);
}

// ---- Media ---------------------------------------------------------------

namespace {

// Whether the file system holding fd copies a block on every write to a
// new place, so that rewriting an unchanged block needs room as well.
bool CopiesOnWrite(int fd) {
    struct statfs info {};
    if (fstatfs(fd, &info) != 0) return false;
    constexpr unsigned long kBtrfs = 0x9123683E, kZfs = 0x2FC12FC1, kBcachefs = 0xCA451A4E;
    unsigned long type = static_cast<unsigned long>(info.f_type);
    return type == kBtrfs || type == kZfs || type == kBcachefs;
}

// Puts a medium in the drive (replacing any), then announces the change.
// The medium is image (683 * 256 bytes) held in memory, or the image file
// at fd (image empty), whose ownership passes to the drive.
void Load(DiskDrive::State& s, std::vector<uint8_t> image, std::vector<uint8_t> errors, int fd,
          bool writeProtected, bool fileReadOnly, const std::string& path = "") {
    int oldFd;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        SyncFile(s);  // the medium that leaves takes its writes to stable storage
        oldFd = s.fd;
        s.syncError.clear();
        s.writeLost = false;
        s.errors = std::move(errors);
        s.data = std::move(image);
        s.fd = fd;
        s.path = path;
        struct stat named {};
        s.pathIsLink = !path.empty() && lstat(path.c_str(), &named) == 0 && S_ISLNK(named.st_mode);
        s.keptOnly = fd >= 0 && (s.copyOnWrite || CopiesOnWrite(fd));
        s.stamp = {};
        s.changedElsewhere = false;
        s.openKnown = StampMoved(s);
        s.openDev = s.stamp.st_dev;
        s.openIno = s.stamp.st_ino;
        FileChanged(s);
        s.unsynced = false;
        ForgetPending(s);
        s.present = true;
        s.fileReadOnly = fileReadOnly;
        s.writeProtected = writeProtected || fileReadOnly;
        ++s.changeCount;
    }
    if (oldFd >= 0) close(oldFd);
    FireChangeInterrupts(s);
}

// Opens the image for a medium: for writing unless readOnly or the file
// cannot be written. -1 with *error set on failure.
int OpenImage(const std::string& path, bool readOnly, bool* fileReadOnly, std::string* error) {
    *fileReadOnly = readOnly;
    // Not waiting in the open: a FIFO given as the image would hold it
    // until some writer came. Only a regular file is kept.
    int fd = readOnly ? -1 : open(path.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && (readOnly || errno == EACCES || errno == EROFS || errno == EPERM)) {
        fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
        *fileReadOnly = true;
    }
    if (fd < 0) {
        *error = "cannot open " + path + ": " + std::strerror(errno);
        return -1;
    }
    struct stat info {};
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        close(fd);
        *error = path + " is not a regular file";
        return -1;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    // A file nobody may write is a protected medium even for a user whose
    // privileges would let the open for writing succeed.
    if ((info.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) *fileReadOnly = true;
    return fd;
}

}  // namespace

std::string DiskDrive::InsertFile(const std::string& path, bool readOnly, const LockWait& wait) {
    auto deadline = Deadline(wait);
    bool told = false;
    bool fileReadOnly = false;
    int fd;
    for (;;) {
        std::string refusal;
        fd = OpenImage(path, readOnly, &fileReadOnly, &refusal);
        if (fd < 0) return refusal;
        refusal = LockImage(fd, path, fileReadOnly, wait, deadline, &told);
        if (!refusal.empty()) {
            close(fd);
            return refusal;
        }
        if (StillAtPath(fd, path)) break;
        close(fd);  // replaced while we waited: take the file there now
    }
    struct stat info {};
    fstat(fd, &info);
    std::string refusal = CheckImageSize(path, size_t(info.st_size));
    // The blocks are read when asked for; only the error bytes are taken now.
    std::vector<uint8_t> errors;
    if (refusal.empty() && info.st_size == kImageSizeWithErrors) {
        errors.resize(size_t(kImageBlocks));
        errno = 0;
        if (!ReadAt(fd, errors.data(), errors.size(), off_t(kImageSize)))
            refusal = "cannot read " + path + ": " + std::strerror(errno ? errno : EIO);
    }
    if (!refusal.empty()) {
        close(fd);
        return refusal;
    }
    Load(*state, {}, std::move(errors), fd, readOnly, fileReadOnly, path);
    return "";
}

std::string DiskDrive::InsertBytes(const std::vector<uint8_t>& image, bool readOnly) {
    std::string refusal = CheckImageSize("the image", image.size());
    if (!refusal.empty()) return refusal;
    std::vector<uint8_t> blocks(image.begin(), image.begin() + kImageSize);
    Load(*state, std::move(blocks), std::vector<uint8_t>(image.begin() + kImageSize, image.end()), -1, readOnly,
         false);
    return "";
}

void DiskDrive::Eject() {
    int fd;
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->present) return;  // nothing changes in an empty drive
        SyncFile(*state);
        fd = state->fd;
        state->fd = -1;
        state->present = false;
        state->writeProtected = false;
        state->fileReadOnly = false;
        state->data.clear();
        state->errors.clear();
        ForgetPicture(*state);
        ++state->changeCount;
    }
    if (fd >= 0) close(fd);
    FireChangeInterrupts(*state);
}

std::string DiskDrive::Flush() {
    std::lock_guard<std::mutex> guard(state->lock);
    SyncFile(*state);
    std::string error;
    std::swap(error, state->syncError);
    // Told once in detail; every later flush still fails until a medium goes in.
    if (error.empty() && state->writeLost)
        error = "writes to the image were lost earlier; it takes no more until it is inserted again";
    return error;
}

bool DiskDrive::Unsynced() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->unsynced;
}

bool DiskDrive::ChangedElsewhere() {
    std::lock_guard<std::mutex> guard(state->lock);
    // Times of whole seconds still in the second of the last look may hide
    // a change: it is taken for one, as a change missed would leave the
    // caller working from what the file no longer holds.
    bool settled = StampSettled(*state);
    Look look;
    bool looked = LookAtFile(*state, &look);
    bool moved = looked && StampMovedTo(*state, look);
    if (looked && !moved && !settled) SettledBy(*state, look);
    bool changed = moved || state->changedElsewhere || !settled;
    state->changedElsewhere = false;
    // What was read of the file may be what it held before.
    if (changed) FileChanged(*state);
    return changed;
}

bool DiskDrive::HasDisk() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->present;
}

void DiskDrive::SetProtected(bool on) {
    {
        std::lock_guard<std::mutex> guard(state->lock);
        if (!state->present) return;  // no medium to protect
        // A file we may not write stays protected.
        bool now = on || state->fileReadOnly;
        if (now == state->writeProtected) return;
        state->writeProtected = now;
        ++state->changeCount;
    }
    FireChangeInterrupts(*state);
}

bool DiskDrive::Protected() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->writeProtected;
}

ULONG DiskDrive::ChangeCount() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->changeCount;
}

std::vector<uint8_t> DiskDrive::Image() const {
    std::lock_guard<std::mutex> guard(state->lock);
    if (!state->present || state->fd < 0) return state->data;
    std::vector<uint8_t> image(static_cast<size_t>(kImageSize));
    if (!ReadAt(state->fd, image.data(), image.size(), 0)) return {};
    for (const PendingWrite& write : state->pending)
        std::memcpy(image.data() + write.block * kBlockSize, write.bytes.data(), kBlockSize);
    return image;
}

// ---- Test controls -----------------------------------------------------------

void DiskDrive::FailReads(long block, long times) {
    std::lock_guard<std::mutex> guard(state->lock);
    if (times == 0) state->readFaults.erase(block);
    else state->readFaults[block] = times;
}

void DiskDrive::RecordWrites(std::vector<WrittenBlock>* log, bool updates) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->writeLog = log;
    state->logUpdates = updates;
}

void DiskDrive::RecordFileWrites(std::vector<WrittenBlock>* log) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->fileLog = log;
}

void DiskDrive::FailWrites(long block, long times) {
    std::lock_guard<std::mutex> guard(state->lock);
    if (times == 0) state->writeFaults.erase(block);
    else state->writeFaults[block] = times;
}

void DiskDrive::FailReadNumber(long n, bool always) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->readNumber = NumberRule{n, always, 0};
}

void DiskDrive::FailWriteNumber(long n, bool always) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->writeNumber = NumberRule{n, always, 0};
}

void DiskDrive::FailSyncs(long times) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->syncFaults = times;
}

void DiskDrive::LimitFileWrites(long bytes) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->fileRoom = bytes;
}

void DiskDrive::TakeAsCopyOnWrite(bool on) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->copyOnWrite = on;
}

void DiskDrive::TakeTimesAsWholeSeconds(bool on) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->wholeSecondTimes = on;
}

void DiskDrive::ClearFaults() {
    std::lock_guard<std::mutex> guard(state->lock);
    state->copyOnWrite = false;
    state->wholeSecondTimes = false;
    state->syncFaults = 0;
    state->fileRoom = -1;
    state->readFaults.clear();
    state->writeFaults.clear();
    state->readNumber = NumberRule{};
    state->writeNumber = NumberRule{};
}

long DiskDrive::Reads(long block) const {
    std::lock_guard<std::mutex> guard(state->lock);
    return block >= 0 && block < kBlocks ? state->reads[size_t(block)] : 0;
}

long DiskDrive::Writes(long block) const {
    std::lock_guard<std::mutex> guard(state->lock);
    return block >= 0 && block < kBlocks ? state->writes[size_t(block)] : 0;
}

long DiskDrive::TotalReads() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->totalReads;
}

long DiskDrive::TotalWrites() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->totalWrites;
}

long DiskDrive::Updates() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->updates;
}

long DiskDrive::Clears() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->clears;
}

long DiskDrive::MotorOffs() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->motorOffs;
}

bool DiskDrive::MotorOn() const {
    std::lock_guard<std::mutex> guard(state->lock);
    return state->motor;
}

void DiskDrive::ResetCounters() {
    std::lock_guard<std::mutex> guard(state->lock);
    state->reads.assign(size_t(kBlocks), 0);
    state->writes.assign(size_t(kBlocks), 0);
    state->totalReads = state->totalWrites = state->updates = state->clears = state->motorOffs = 0;
}

void DiskDrive::SetTransferDelayMicros(long micros) {
    std::lock_guard<std::mutex> guard(state->lock);
    state->delayMicros = micros;
}

DiskDrive& Drive(ULONG unit) {
    // Never destroyed: handler threads may still reach a drive while the
    // program exits.
    struct Drives {
        std::mutex lock;
        std::map<ULONG, DiskDrive*> byUnit;
    };
    static auto* drives = new Drives;
    std::lock_guard<std::mutex> guard(drives->lock);
    DiskDrive*& drive = drives->byUnit[unit];
    if (!drive) {
        drive = new DiskDrive{new DiskDrive::State};
        drive->state->unit.drive = drive;
    }
    return *drive;
}

// ---- The device ----------------------------------------------------------------

namespace {

IOStdReq* Std(IORequest* request) { return reinterpret_cast<IOStdReq*>(request); }
IOExtTD* Ext(IORequest* request) { return reinterpret_cast<IOExtTD*>(request); }

// Moves one block of a transfer begun on medium between the drive and
// user; the caller holds s.lock. 0 or io_Error.
BYTE TransferBlock(DiskDrive::State& s, long block, uint8_t* user, bool write, ULONG medium) {
    // The medium may have changed between blocks: the rest of the
    // transfer was meant for the disk that left.
    if (!s.present || s.changeCount != medium) return TDERR_DiskChanged;
    s.motor = true;
    ++(write ? s.writes : s.reads)[size_t(block)];
    ++(write ? s.totalWrites : s.totalReads);
    bool byNumber = HitsNumberRule(write ? s.writeNumber : s.readNumber);
    bool byBlock = HitsBlockRule(write ? s.writeFaults : s.readFaults, block);
    bool badSector = !s.errors.empty() && !GoodErrorCode(s.errors[block]);
    if (byNumber || byBlock || badSector) return TDERR_BadSecSum;
    uint8_t* slot = s.fd >= 0 ? nullptr : s.data.data() + block * kBlockSize;
    if (write) {
        if (slot) {
            std::memcpy(slot, user, kBlockSize);
        } else if (!KeepWrite(s, block, user)) {
            return TDERR_NotSpecified;
        }
        if (s.writeLog) s.writeLog->push_back({block, std::vector<uint8_t>(user, user + kBlockSize)});
    } else if (slot) {
        std::memcpy(user, slot, kBlockSize);
    } else if (!ReadFromFile(s, block, user)) {
        return TDERR_NotSpecified;
    }
    return 0;
}

// Moves the blocks of one read or write; returns io_Error.
BYTE Transfer(DiskDrive::State& s, IORequest* request, bool write) {
    IOStdReq* io = Std(request);
    io->io_Actual = 0;
    long delay;
    ULONG medium;  // the change count the transfer started on
    std::unique_lock<std::mutex> guard(s.lock);
    if (!s.present) return TDERR_DiskChanged;
    medium = s.changeCount;
    if ((request->io_Command & TDF_EXTCOM) && Ext(request)->iotd_Count < s.changeCount)
        return TDERR_DiskChanged;
    if (io->io_Offset % kBlockSize || io->io_Length % kBlockSize ||
        uint64_t(io->io_Offset) + io->io_Length > uint64_t(kImageSize))
        return IOERR_BADLENGTH;
    if (io->io_Length && !io->io_Data) return IOERR_BADADDRESS;
    if (write && s.writeProtected) return TDERR_WriteProt;
    delay = s.delayMicros;
    auto* buffer = static_cast<uint8_t*>(io->io_Data);
    long first = long(io->io_Offset / kBlockSize);
    long count = long(io->io_Length / kBlockSize);
    for (long i = 0; i < count; ++i) {
        // A slow drive lets go of the drive while each block takes its
        // time, so that a change of medium can come between two blocks;
        // a drive without a delay moves the blocks in one go.
        if (delay > 0) {
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::microseconds(delay));
            guard.lock();
        }
        if (BYTE error = TransferBlock(s, first + i, buffer + i * kBlockSize, write, medium)) return error;
        io->io_Actual += kBlockSize;
    }
    return 0;
}

// ETD_UPDATE / ETD_CLEAR and their plain forms.
BYTE Housekeeping(DiskDrive::State& s, IORequest* request, bool update) {
    std::lock_guard<std::mutex> guard(s.lock);
    ++(update ? s.updates : s.clears);
    if (!s.present) return TDERR_DiskChanged;
    if ((request->io_Command & TDF_EXTCOM) && Ext(request)->iotd_Count < s.changeCount)
        return TDERR_DiskChanged;
    // Update writes the kept blocks and makes the file durable. A file with
    // nothing written since the last fsync is durable already and costs no
    // second one. Clear drops nothing: every write must reach the file.
    if (update && s.unsynced) {
        SyncFile(s);
        if (s.unsynced) return TDERR_NotSpecified;
    }
    // Writes the drive took never reached the file: no later update can
    // make them durable.
    if (update && s.writeLost) return TDERR_NotSpecified;
    if (update && s.writeLog && s.logUpdates) s.writeLog->push_back({-1, {}});
    // Clear drops what the drive read of the file when another program may
    // have written it since, so that the next reads tell what it holds now.
    if (!update) ForgetWhatAnotherProgramMayHaveWritten(s);
    return 0;
}

BYTE Status(DiskDrive::State& s, IORequest* request) {
    IOStdReq* io = Std(request);
    std::lock_guard<std::mutex> guard(s.lock);
    switch (request->io_Command) {
    case TD_MOTOR:
        io->io_Actual = s.motor ? 1 : 0;
        s.motor = io->io_Length != 0;
        if (!s.motor) ++s.motorOffs;
        return 0;
    case TD_CHANGENUM:
        io->io_Actual = s.changeCount;
        return 0;
    case TD_CHANGESTATE:
        io->io_Actual = s.present ? 0 : 1;
        return 0;
    case TD_PROTSTATUS:
        io->io_Actual = s.present && s.writeProtected ? 1 : 0;
        return 0;
    }
    return IOERR_NOCMD;
}

class DiskDevice : public HostDevice {
public:
    DiskDevice() : HostDevice(kDiskDeviceName) {}

    BYTE Open(IORequest* request, ULONG unit, ULONG flags) override {
        if (request->io_Message.mn_Length < sizeof(IOExtTD)) return IOERR_BADLENGTH;
        if (unit >= kMaxUnits) return TDERR_BadUnitNum;
        request->io_Device = this;
        request->io_Unit = &Drive(unit).state->unit;
        request->io_Error = 0;
        return 0;
    }

    void Close(IORequest* request) override {
        // A change interrupt left installed by a closing opener is taken off,
        // so the device never calls code whose owner has gone.
        DiskDrive::State* s = StateOf(request);
        if (!s) return;
        std::lock_guard<std::recursive_mutex> guard(s->interruptLock);
        std::erase(s->changeRequests, request);
    }

    void BeginIO(IORequest* request) override {
        DiskDrive::State* s = StateOf(request);
        if (!s) {
            Finish(request, IOERR_OPENFAIL);
            return;
        }
        switch (request->io_Command) {
        case CMD_READ:
        case ETD_READ:
            Finish(request, Transfer(*s, request, false));
            return;
        case CMD_WRITE:
        case ETD_WRITE:
            Finish(request, Transfer(*s, request, true));
            return;
        case CMD_UPDATE:
        case ETD_UPDATE:
            Finish(request, Housekeeping(*s, request, true));
            return;
        case CMD_CLEAR:
        case ETD_CLEAR:
            Finish(request, Housekeeping(*s, request, false));
            return;
        case TD_ADDCHANGEINT:
            AddChangeInt(*s, request);
            return;
        case TD_REMCHANGEINT:
            RemChangeInt(*s, request);
            return;
        default:
            Finish(request, Status(*s, request));
            return;
        }
    }

    LONG Abort(IORequest* request) override {
        DiskDrive::State* s = StateOf(request);
        if (!s) return -1;
        {
            std::lock_guard<std::recursive_mutex> guard(s->interruptLock);
            if (std::erase(s->changeRequests, request) == 0) return -1;
        }
        Finish(request, IOERR_ABORTED);
        return 0;
    }

private:
    static DiskDrive::State* StateOf(IORequest* request) {
        auto* unit = static_cast<DriveUnit*>(request->io_Unit);
        return unit && unit->drive ? unit->drive->state : nullptr;
    }

    static void Finish(IORequest* request, BYTE error) {
        request->io_Error = error;
        CompleteRequest(request);
    }

    static void AddChangeInt(DiskDrive::State& s, IORequest* request) {
        if (!Std(request)->io_Data) {
            Finish(request, IOERR_BADADDRESS);
            return;
        }
        request->io_Flags &= ~IOF_QUICK;
        request->io_Error = 0;
        std::lock_guard<std::recursive_mutex> guard(s.interruptLock);
        s.changeRequests.push_back(request);
    }

    // Takes off the kept request: the same one, or else the one carrying the
    // same interrupt. A different kept request is completed as well.
    static void RemChangeInt(DiskDrive::State& s, IORequest* request) {
        IORequest* kept = nullptr;
        {
            std::lock_guard<std::recursive_mutex> guard(s.interruptLock);
            for (IORequest* r : s.changeRequests) {
                if (r == request) kept = r;
            }
            if (!kept) {
                for (IORequest* r : s.changeRequests) {
                    if (Std(r)->io_Data == Std(request)->io_Data) {
                        kept = r;
                        break;
                    }
                }
            }
            if (kept) std::erase(s.changeRequests, kept);
        }
        if (kept && kept != request) Finish(kept, 0);
        Finish(request, 0);
    }
};

}  // namespace

void RegisterDiskDevice() {
    static auto* device = new DiskDevice;
    RegisterDevice(kDiskDeviceName, device);
}

}  // namespace host
