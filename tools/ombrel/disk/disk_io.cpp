#include "disk/disk_io.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include "cli/cli.h"
#include "format/format.h"
#include "format/ownership.h"

namespace cli {

namespace {

DiskResult Failed(host::DosClient& dos) {
    DiskResult result;
    result.error = static_cast<LONG>(dos.LastError());
    // A refusal without a number still must not pass for success.
    if (result.error == 0) result.message = "the handler refused without saying why";
    return result;
}

DiskResult Message(const std::string& text) {
    DiskResult result;
    result.message = text;
    return result;
}

using Fib = host::ScopedFib;

// A lock given back when the scope ends.
class HeldLock {
public:
    HeldLock(host::DosClient& dos, BPTR lock) : dos_(dos), lock_(lock) {}
    ~HeldLock() {
        if (lock_ != 0) dos_.UnLock(lock_);
    }
    HeldLock(const HeldLock&) = delete;
    HeldLock& operator=(const HeldLock&) = delete;
    BPTR get() const { return lock_; }
private:
    host::DosClient& dos_;
    BPTR lock_;
};

// Closes an open file; a close that fails still frees the handle.
DiskResult CloseFile(host::DosClient& dos, FileHandle* fh) {
    if (dos.Close(fh)) return {};
    DiskResult result = Failed(dos);
    dos.FreeHandle(fh);
    return result;
}

// Examines a file by name: its size and its name on the disk.
DiskResult ExamineFile(host::DosClient& dos, const std::string& path, LONG* size,
                       std::string* name) {
    HeldLock lock(dos, dos.Lock(path, SHARED_LOCK));
    if (lock.get() == 0) return Failed(dos);
    Fib fib;
    if (!dos.Examine(lock.get(), fib.get())) return Failed(dos);
    if (fib->fib_DirEntryType > 0) {
        DiskResult result;
        result.error = ERROR_OBJECT_WRONG_TYPE;
        return result;
    }
    *size = fib->fib_Size;
    if (name != nullptr) *name = host::DosClient::FibName(fib.get());
    return {};
}

// Reads up to length bytes at the file's position into out; stops at the
// end of the file or when the handler gives nothing more. *got gets the
// bytes read.
DiskResult ReadInto(host::DosClient& dos, FileHandle* fh, SIPTR length, uint8_t* out, SIPTR* got) {
    *got = 0;
    while (*got < length) {
        if (Interrupted()) return Message("interrupted");
        SIPTR n = dos.Read(fh, out + *got, length - *got);
        if (n < 0) return Failed(dos);
        if (n == 0) break;
        *got += n;
    }
    if (*got < length) {
        return Message("the read ended after " + std::to_string(*got) + " of " +
                       std::to_string(length) + " bytes (a block could not be read)");
    }
    return {};
}

// The same into data, which ends up holding what was read.
DiskResult ReadInto(host::DosClient& dos, FileHandle* fh, SIPTR length,
                    std::vector<uint8_t>* data) {
    data->resize(static_cast<size_t>(length));
    SIPTR got = 0;
    DiskResult read = ReadInto(dos, fh, length, data->data(), &got);
    data->resize(static_cast<size_t>(got));
    return read;
}

}  // namespace

DiskResult ListDirectory(host::DosClient& dos, std::vector<DiskEntry>* entries) {
    entries->clear();
    HeldLock root(dos, dos.Lock("", SHARED_LOCK));
    if (root.get() == 0) return Failed(dos);
    Fib fib;
    if (!dos.Examine(root.get(), fib.get())) return Failed(dos);
    while (dos.ExNext(root.get(), fib.get())) {
        // The walk leaves the next slot to look at in fib_DiskKey.
        entries->push_back({static_cast<int>(fib->fib_DiskKey) - 1, host::DosClient::FibName(fib.get()),
                            fib->fib_Size, fib->fib_NumBlocks});
    }
    if (dos.LastError() != ERROR_NO_MORE_ENTRIES) return Failed(dos);
    return {};
}

DiskResult VolumeName(host::DosClient& dos, std::string* name) {
    HeldLock root(dos, dos.Lock("", SHARED_LOCK));
    if (root.get() == 0) return Failed(dos);
    Fib fib;
    if (!dos.Examine(root.get(), fib.get())) return Failed(dos);
    *name = host::DosClient::FibName(fib.get());
    return {};
}

DiskResult ReadDiskFile(host::DosClient& dos, const std::string& path, std::vector<uint8_t>* data,
                        std::string* name) {
    data->clear();
    LONG size = 0;
    DiskResult examined = ExamineFile(dos, path, &size, name);
    if (!examined.ok()) return examined;
    return ReadDiskFileOfSize(dos, path, size, data);
}

DiskResult ReadDiskFileOfSize(host::DosClient& dos, const std::string& path, LONG size,
                              std::vector<uint8_t>* data) {
    data->clear();
    FileHandle* fh = dos.Open(path, ACTION_FINDINPUT);
    if (fh == nullptr) return Failed(dos);
    DiskResult read = ReadInto(dos, fh, size, data);
    DiskResult closed = CloseFile(dos, fh);
    return read.ok() ? closed : read;
}

DiskResult ReadDiskFileToEnd(host::DosClient& dos, const std::string& path, std::vector<uint8_t>* data) {
    constexpr SIPTR kRequest = 65536;
    data->clear();
    FileHandle* fh = dos.Open(path, ACTION_FINDINPUT);
    if (fh == nullptr) return Failed(dos);
    // The request's buffer is not cleared first: "$" is a few hundred bytes,
    // and clearing 64 KiB for them cost more than the read itself.
    std::unique_ptr<uint8_t[]> chunk(new uint8_t[kRequest]);
    DiskResult read;
    for (;;) {
        if (Interrupted()) {
            read = Message("interrupted");
            break;
        }
        SIPTR n = dos.Read(fh, chunk.get(), kRequest);
        if (n < 0) {
            read = Failed(dos);
            break;
        }
        data->insert(data->end(), chunk.get(), chunk.get() + n);
        if (n < kRequest) break;
    }
    DiskResult closed = CloseFile(dos, fh);
    return read.ok() ? closed : read;
}

DiskResult ExamineDiskFile(host::DosClient& dos, const std::string& path, LONG* size, LONG* blocks) {
    HeldLock lock(dos, dos.Lock(path, SHARED_LOCK));
    if (lock.get() == 0) return Failed(dos);
    Fib fib;
    if (!dos.Examine(lock.get(), fib.get())) return Failed(dos);
    *size = fib->fib_Size;
    *blocks = fib->fib_NumBlocks;
    return {};
}

DiskResult ReadDiskRange(host::DosClient& dos, const std::string& path, SIPTR offset, SIPTR length,
                         std::vector<uint8_t>* data) {
    data->resize(static_cast<size_t>(length));
    SIPTR got = 0;
    DiskResult read = ReadDiskRange(dos, path, offset, length, data->data(), &got);
    data->resize(static_cast<size_t>(got));
    return read;
}

DiskResult ReadDiskRange(host::DosClient& dos, const std::string& path, SIPTR offset, SIPTR length,
                         uint8_t* out, SIPTR* got) {
    *got = 0;
    FileHandle* fh = dos.Open(path, ACTION_FINDINPUT);
    if (fh == nullptr) return Failed(dos);
    DiskResult read;
    if (dos.Seek(fh, offset, OFFSET_BEGINNING) < 0) {
        read = Failed(dos);
    } else {
        read = ReadInto(dos, fh, length, out, got);
    }
    DiskResult closed = CloseFile(dos, fh);
    return read.ok() ? closed : read;
}

DiskResult WriteDiskFile(host::DosClient& dos, const std::string& path, LONG openAction,
                         const std::vector<uint8_t>& data, size_t* written, bool* opened) {
    *written = 0;
    *opened = false;
    FileHandle* fh = dos.Open(path, openAction);
    if (fh == nullptr) return Failed(dos);
    *opened = true;
    DiskResult result;
    // An existing file opened on a read-only volume is open, but untouched
    // and unwritable: the open says so in its second result.
    if (dos.LastError() == ERROR_DISK_WRITE_PROTECTED) result = Failed(dos);
    // Pieces, so that an interruption stops between two of them.
    constexpr size_t kPiece = 65536;
    while (result.ok() && *written < data.size()) {
        if (Interrupted()) {
            result = Message("interrupted");
            break;
        }
        SIPTR want = static_cast<SIPTR>(std::min(kPiece, data.size() - *written));
        SIPTR n = dos.Write(fh, data.data() + *written, want);
        if (n < 0) {
            result = Failed(dos);
            break;
        }
        *written += static_cast<size_t>(n);
        if (n < want) {
            result.error = static_cast<LONG>(dos.LastError());
            if (result.error == 0) result.message = "the write stopped (a block could not be written)";
        }
    }
    DiskResult closed = CloseFile(dos, fh);
    return result.ok() ? closed : result;
}

// ---- The directory as the disk holds it ----------------------------------------------

namespace {

constexpr int kEntriesPerSector = 8;
constexpr int kEntryBytes = 32;

bool SameLetters(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string PetsciiName(const uint8_t* field) {
    std::string name(reinterpret_cast<const char*>(field), kMaxDiskName);
    return name.substr(0, name.find('\xA0'));
}

bool RawEntry::IsFile() const {
    // A name that starts with the fill byte reads as empty.
    return (type & 7) != 0 && !name.empty();
}

std::string TsText(int track, int sector) { return std::to_string(track) + "/" + std::to_string(sector); }

DiskResult ReadRawBlock(host::DosClient& dos, int track, int sector, std::vector<uint8_t>* block) {
    LONG number = ombrel::TS2Block(static_cast<UBYTE>(track), static_cast<UBYTE>(sector));
    if (track < 0 || track > 255 || sector < 0 || sector > 255 || number < 0) {
        return Message("block " + TsText(track, sector) + " lies outside the disk");
    }
    return ReadDiskRange(dos, "$d64", static_cast<SIPTR>(number) * 256, 256, block);
}

namespace {

// The reader the directory walk of format/ownership.h reads through: each
// sector through "$d64", once, kept in the caller's image. One handle
// serves the whole walk, opened at the first sector.
// With sectors set, each sector goes to a buffer of its own there, in
// the order read, rather than to its place in a disk-sized image.
struct DirectoryReader {
    host::DosClient& dos;
    std::vector<uint8_t>* image;
    std::vector<std::array<uint8_t, 256>>* sectors;
    DiskResult failed;
    FileHandle* fh = nullptr;
};

const UBYTE* ReadDirectoryBlock(void* context, UBYTE track, UBYTE sector) {
    auto* reader = static_cast<DirectoryReader*>(context);
    LONG number = ombrel::TS2Block(track, sector);
    if (number < 0 || !reader->failed.ok()) return nullptr;
    if (reader->fh == nullptr) reader->fh = reader->dos.Open("$d64", ACTION_FINDINPUT);
    if (reader->fh == nullptr) {
        reader->failed = Failed(reader->dos);
        return nullptr;
    }
    uint8_t* slot = nullptr;
    if (reader->sectors) {
        slot = reader->sectors->emplace_back().data();
    } else {
        // The image reaches as far as the last sector read.
        size_t end = (size_t(number) + 1) * 256;
        if (reader->image->size() < end) reader->image->resize(end, 0);
        slot = reader->image->data() + size_t(number) * 256;
    }
    SIPTR got = 0;
    DiskResult read = reader->dos.Seek(reader->fh, SIPTR(number) * 256, OFFSET_BEGINNING) < 0
                          ? Failed(reader->dos)
                          : ReadInto(reader->dos, reader->fh, 256, slot, &got);
    if (!read.ok()) {
        reader->failed = read;
        return nullptr;
    }
    return slot;
}

}  // namespace

namespace {

// Walks the chain through reader; *sectors gets its block numbers.
DiskResult Walk(host::DosClient& dos, DirectoryReader* reader, std::vector<int>* sectors) {
    sectors->clear();
    ombrel::DirectoryChain chain;
    ombrel::WalkDirectory({ReadDirectoryBlock, reader}, &chain);
    if (reader->fh != nullptr) {
        DiskResult closed = CloseFile(dos, reader->fh);
        if (reader->failed.ok()) reader->failed = closed;
    }
    if (!reader->failed.ok()) return reader->failed;
    for (int k = 0; k < chain.length; ++k) {
        sectors->push_back(ombrel::TS2Block(UBYTE(chain.sectors[k] >> 8), UBYTE(chain.sectors[k])));
    }
    return {};
}

}  // namespace

DiskResult WalkRawDirectory(host::DosClient& dos, std::vector<int>* sectors, std::vector<uint8_t>* image) {
    DirectoryReader reader{dos, image, nullptr, {}};
    return Walk(dos, &reader, sectors);
}

DiskResult ReadRawDirectory(host::DosClient& dos, std::vector<RawEntry>* entries) {
    entries->clear();
    std::vector<int> sectors;
    // Only the chain's sectors are kept; the walk reads each one once.
    std::vector<std::array<uint8_t, 256>> bytes;
    bytes.reserve(size_t(ombrel::kDirSectors));
    DirectoryReader reader{dos, nullptr, &bytes, {}};
    DiskResult walked = Walk(dos, &reader, &sectors);
    if (!walked.ok()) return walked;
    for (size_t k = 0; k < sectors.size(); ++k) {
        const int number = sectors[k];
        const uint8_t* block = bytes[k].data();
        for (int slot = 0; slot < kEntriesPerSector; ++slot) {
            const uint8_t* raw = block + slot * kEntryBytes;
            RawEntry entry;
            entry.index = static_cast<int>(entries->size());
            entry.type = raw[ombrel::kEntryType];
            entry.track = raw[ombrel::kEntryTrack];
            entry.sector = raw[ombrel::kEntrySector];
            char name[kMaxDiskName + 1];
            ombrel::copy64name(name, raw + ombrel::kEntryName, kMaxDiskName);
            entry.name = name;
            entry.petscii = PetsciiName(raw + ombrel::kEntryName);
            entry.blocks = raw[ombrel::kEntryBlocks] | raw[ombrel::kEntryBlocks + 1] << 8;
            entry.offset = SIPTR(number) * 256 + slot * kEntryBytes;
            entries->push_back(entry);
        }
    }
    // Empty slots at the end are no part of the directory.
    while (!entries->empty() && entries->back().type == 0) entries->pop_back();
    return {};
}

DiskResult FileKey(host::DosClient& dos, const std::string& name, LONG* key) {
    HeldLock lock(dos, dos.Lock(name, SHARED_LOCK));
    if (lock.get() == 0) return Failed(dos);
    *key = static_cast<const FileLock*>(BADDR(lock.get()))->fl_Key;
    return {};
}

const RawEntry* EntryWithKey(const std::vector<RawEntry>& entries, LONG key, const std::string& name) {
    const RawEntry* first = nullptr;
    for (const RawEntry& entry : entries) {
        if (!entry.IsFile() || entry.track * 256 + entry.sector != key) continue;
        if (SameLetters(entry.name, name)) return &entry;
        if (first == nullptr) first = &entry;
    }
    return first;
}

}  // namespace cli
