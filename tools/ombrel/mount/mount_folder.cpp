#include "mount/mount_folder.h"

#include <cctype>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // RENAME_NOREPLACE
#include <set>

#include "local/charset.h"
#include "cli/cli.h"
#include "disk/disk_io.h"
#include "format/format.h"
#include "host/dos_errors.h"
#include "disk/raw_disk.h"

namespace cli {

namespace {

constexpr LONG kImageBytes = 683 * 256;
// No file can hold more than every block outside track 18 holds.
constexpr SIPTR kMaxFileBytes = 664 * 254;
// Zeros go out in pieces of this size when a file grows.
constexpr size_t kZeroPiece = 65536;

std::string Lower(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The handler compares names without regard to case, so the folder does too.
bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

bool IsSpecialName(const std::string& dosName) {
    std::string lower = Lower(dosName);
    return lower == "$" || lower == "$d64" || lower == "$opt";
}

// The name in a FUSE path: "" for the root, 0 or -ENOENT (a path below a
// file: the volume has no folders).
int NameInPath(const std::string& path, std::string* name) {
    if (path.empty() || path[0] != '/') return -ENOENT;
    *name = path.substr(1);
    if (name->find('/') != std::string::npos) return -ENOENT;
    return 0;
}

int ErrnoFor(LONG error) { return -(error == 0 ? EIO : host::ErrnoForDosError(error)); }

// Blocks a file of length bytes takes: an empty one takes one too.
SIPTR BlocksFor(SIPTR length) { return std::max<SIPTR>(1, (length + 253) / 254); }

// 0 when the disk has room for a file of `from` bytes to grow to `to`,
// else -ENOSPC: a growth that cannot be had is refused before it starts,
// so that it does not leave the file grown with zeros and the disk full.
int RoomToGrow(host::DosClient& dos, SIPTR from, SIPTR to) {
    if (to <= from) return 0;
    InfoData* info = host::DosClient::NewInfo();
    bool known = info != nullptr && dos.DiskInfo(info);
    SIPTR free = known ? info->id_NumBlocks - info->id_NumBlocksUsed : 0;
    host::DosClient::Free(info);
    if (!known) return 0;  // the writes themselves will say
    return BlocksFor(to) - BlocksFor(from) <= free ? 0 : -ENOSPC;
}

}  // namespace

std::string ShownName(const std::string& dosName) {
    if (dosName == "." || dosName == "..") return "~" + dosName;
    return ToLocale(dosName);
}

std::string DosNameFor(const std::string& shown) {
    if (shown == "~." || shown == "~..") return shown.substr(1);
    std::string dosName;
    return FromLocale(shown, &dosName) ? dosName : "";
}

bool Showable(const std::string& dosName) {
    return !dosName.empty() && dosName.find('/') == std::string::npos;
}

int CheckNewName(const std::string& shown) {
    std::string name = DosNameFor(shown);
    if (name.empty()) return -EINVAL;
    if (name.size() > kMaxDiskName) return -ENAMETOOLONG;
    if (name.find(':') != std::string::npos || name.find('/') != std::string::npos) return -EINVAL;
    UBYTE field[kMaxDiskName];
    char back[kMaxDiskName + 1];
    ombrel::asciito64(field, name.c_str(), kMaxDiskName);
    ombrel::copy64name(back, field, kMaxDiskName);
    return name == back ? 0 : -EINVAL;
}

DiskFolder::DiskFolder(Session& session, bool readOnly) : session_(session), readOnly_(readOnly) {}

DiskFolder::~DiskFolder() { CloseAll(); }

// ---- Plumbing ----------------------------------------------------------------------

int DiskFolder::Ready() {
    // A restart that failed leaves no handler; the next call tries again.
    if (!session_.EnsureRunning().empty()) return -EIO;
    return 0;
}

int DiskFolder::Fail() { return ErrnoFor(static_cast<LONG>(Dos().LastError())); }

void DiskFolder::Changed() {
    changed_ = true;
    listingValid_ = false;
    session_.MarkChanged();
}

int DiskFolder::Listing(const std::vector<FolderEntry>** entries) {
    if (!listingValid_) {
        std::vector<DiskEntry> walk;
        DiskResult listed = ListDirectory(Dos(), &walk);
        if (!listed.ok()) return ErrnoFor(listed.error);
        listing_.clear();
        // A name reaches the first entry that bears it; later ones with the
        // same name are shown as NAME~2, NAME~3 and read through "$d64".
        std::vector<int> ordinals = NameOrdinals(walk);
        for (size_t i = 0; i < walk.size(); ++i) {
            const DiskEntry& item = walk[i];
            if (!Showable(item.name)) continue;
            FolderEntry entry;
            entry.kind = FolderEntry::kFile;
            entry.shown = ShownName(OrdinalName(item.name, ordinals[i]));
            entry.dosName = item.name;
            entry.size = item.size;
            entry.blocks = item.blocks;
            entry.index = item.index;
            entry.viaImage = ordinals[i] > 1;
            listing_.push_back(entry);
        }
        MarkLocked(&listing_);
        AddUnlisted(&listing_);
        listingValid_ = true;
    }
    *entries = &listing_;
    return 0;
}

// The lock bits come from the directory as last written back; a file is
// matched by its first block, which nothing done here changes for a locked
// file (it is neither written nor deleted). A directory that cannot be read
// leaves every file unlocked, as the handler itself treats them.
void DiskFolder::MarkLocked(std::vector<FolderEntry>* entries) {
    std::vector<RawEntry> raw;
    if (!ReadRawDirectory(Dos(), &raw).ok()) return;
    bool any = false;
    for (const RawEntry& slot : raw) any = any || (slot.IsFile() && slot.Locked());
    if (!any) return;
    for (FolderEntry& entry : *entries) {
        LONG key = 0;
        if (!FileKey(Dos(), entry.dosName, &key).ok()) continue;
        const RawEntry* slot = EntryWithKey(raw, key, entry.dosName);
        entry.locked = slot != nullptr && slot->Locked();
    }
}

void DiskFolder::AddUnlisted(std::vector<FolderEntry>* entries) {
    std::vector<RawEntry> raw;
    if (!ReadRawDirectory(Dos(), &raw).ok()) return;
    std::set<int> listed;
    for (const FolderEntry& entry : *entries) listed.insert(entry.index);
    for (const RawEntry& slot : raw) {
        if (!slot.IsFile() || listed.count(slot.index) || !Showable(slot.name)) continue;
        int ordinal = 1;
        for (const FolderEntry& other : *entries) ordinal += SameName(other.dosName, slot.name) ? 1 : 0;
        FolderEntry entry;
        entry.kind = FolderEntry::kFile;
        entry.shown = ShownName(OrdinalName(slot.name, ordinal));
        entry.dosName = slot.name;
        entry.size = LONG(slot.blocks) * 254;
        entry.blocks = slot.blocks;
        entry.index = slot.index;
        entry.viaImage = true;
        entry.unreadable = true;
        auto at = entries->begin();
        while (at != entries->end() && at->index < entry.index) ++at;
        entries->insert(at, entry);
    }
}

// The disk model, read on a handler that no open file's handle is on: a
// block that cannot be read makes the read start a fresh handler.
int DiskFolder::ModelRead(DiskModel* model) {
    auto read = [&]() {
        DiskResult result = ReadDiskModel(session_, model);
        return result.ok() ? 0 : (result.error != 0 ? ErrnoFor(result.error) : -EIO);
    };
    if (files_.empty()) return read();
    return Restarted(read);
}

const FolderEntry* DiskFolder::Find(const std::vector<FolderEntry>& entries,
                                    const std::string& shown) const {
    for (const FolderEntry& entry : entries) {
        if (SameName(entry.shown, shown)) return &entry;
    }
    return nullptr;
}

int DiskFolder::Lookup(const std::string& path, FolderEntry* entry) {
    std::string shown;
    if (int bad = NameInPath(path, &shown)) return bad;
    if (shown.empty()) {
        *entry = FolderEntry{};
        entry->kind = FolderEntry::kRoot;
        return 0;
    }
    const std::vector<FolderEntry>* entries = nullptr;
    if (int failed = Listing(&entries)) return failed;
    if (const FolderEntry* found = Find(*entries, shown)) {
        *entry = *found;
        return 0;
    }
    std::string dosName = DosNameFor(shown);
    if (!IsSpecialName(dosName)) return -ENOENT;
    // The listing text is rebuilt by the write-back; write pending changes
    // first so that its size and text show them.
    if (Lower(dosName) == "$") {
        if (int failed = SyncIfChanged()) return failed;
    }
    host::DosClient& dos = Dos();
    BPTR lock = dos.Lock(dosName, SHARED_LOCK);
    // Looking "$opt" up compacts the directory.
    listingValid_ = false;
    if (lock == 0) return Fail();
    FileInfoBlock* fib = host::DosClient::NewFib();
    int result = -ENOMEM;
    if (fib != nullptr) {
        result = dos.Examine(lock, fib) ? 0 : Fail();
        if (result == 0) {
            entry->kind = FolderEntry::kSpecial;
            entry->shown = shown;
            entry->dosName = host::DosClient::FibName(fib);
            entry->size = fib->fib_Size;
            entry->blocks = 0;
        }
        host::DosClient::Free(fib);
    }
    dos.UnLock(lock);
    return result;
}

DiskFolder::OpenFile* DiskFolder::File(uint64_t handle) {
    auto it = files_.find(handle);
    return it == files_.end() ? nullptr : &it->second;
}

uint64_t DiskFolder::Keep(OpenFile file) {
    uint64_t handle = nextHandle_++;
    files_.emplace(handle, std::move(file));
    return handle;
}

int DiskFolder::EnsureOpen(OpenFile* file) {
    if (file->fh != nullptr) return 0;
    file->fh = Dos().Open(file->dosName, file->reopenAction);
    if (file->fh == nullptr) return Fail();
    file->pos = 0;
    return 0;
}

int DiskFolder::EndHandle(OpenFile* file) {
    if (file->fh == nullptr) return 0;
    if (!Dos().Close(file->fh)) return Fail();
    file->fh = nullptr;
    if (file->reopenAction != ACTION_FINDINPUT) listingValid_ = false;
    return 0;
}

bool DiskFolder::SeekTo(OpenFile* file, SIPTR offset) {
    if (file->pos == offset) return true;
    if (Dos().Seek(file->fh, offset, OFFSET_BEGINNING) < 0) return false;
    file->pos = offset;
    return true;
}

int DiskFolder::FileSize(OpenFile* file, SIPTR* size) {
    host::DosClient& dos = Dos();
    SIPTR was = file->pos;
    if (dos.Seek(file->fh, 0, OFFSET_END) < 0) return Fail();
    *size = dos.Seek(file->fh, 0, OFFSET_CURRENT);
    if (*size < 0) return Fail();
    file->pos = *size;
    return SeekTo(file, was) ? 0 : Fail();
}

long DiskFolder::WriteAll(OpenFile* file, const char* data, size_t size) {
    size_t done = 0;
    while (done < size) {
        SIPTR want = static_cast<SIPTR>(size - done);
        SIPTR n = Dos().Write(file->fh, data + done, want);
        if (n < 0) return done > 0 ? static_cast<long>(done) : Fail();
        done += static_cast<size_t>(n);
        file->pos += n;
        if (n < want) {
            // Short: the disk is full (the packet says so), a block could
            // not be had, or the end of "$d64" was reached.
            if (done > 0) return static_cast<long>(done);
            LONG error = static_cast<LONG>(Dos().LastError());
            if (error != 0) return ErrnoFor(error);
            return file->image ? -EFBIG : -EIO;
        }
    }
    return static_cast<long>(done);
}

int DiskFolder::WriteZeros(OpenFile* file, SIPTR count) {
    std::vector<char> zeros(std::min(kZeroPiece, static_cast<size_t>(count)), 0);
    while (count > 0) {
        size_t piece = std::min(zeros.size(), static_cast<size_t>(count));
        long n = WriteAll(file, zeros.data(), piece);
        if (n < 0) return static_cast<int>(n);
        // A piece that went only partly means the next one fails with the
        // reason; ask for it.
        count -= n;
    }
    return 0;
}

int DiskFolder::ReadAll(OpenFile* file, std::vector<char>* data, SIPTR length) {
    data->assign(static_cast<size_t>(length), 0);
    SIPTR got = 0;
    while (got < length) {
        SIPTR n = Dos().Read(file->fh, data->data() + got, length - got);
        if (n < 0) return Fail();
        if (n == 0) return -EIO;
        got += n;
        file->pos += n;
    }
    return 0;
}

int DiskFolder::ReopenEmpty(OpenFile* file) {
    if (int failed = EndHandle(file)) return failed;
    file->fh = Dos().Open(file->dosName, ACTION_FINDOUTPUT);
    if (file->fh == nullptr) return Fail();
    file->pos = 0;
    if (Dos().LastError() == ERROR_DISK_WRITE_PROTECTED) return -EROFS;
    return 0;
}

int DiskFolder::SyncIfChanged() { return changed_ ? Sync() : 0; }

int DiskFolder::OpenFromImage(const FolderEntry& entry, uint64_t* handle) {
    if (int failed = SyncIfChanged()) return failed;
    if (entry.unreadable) {
        DiskModel model;
        if (int failed = ModelRead(&model)) return failed;
        const ModelEntry* slot = model.Entry(entry.index);
        if (slot == nullptr) return -EIO;
        OpenFile file;
        file.dosName = entry.dosName;
        file.fromImage = true;
        file.incomplete = true;
        std::vector<uint8_t> data = ReadableData(model, *slot);
        file.data.assign(data.begin(), data.end());
        *handle = Keep(std::move(file));
        return 0;
    }
    RawDisk disk;
    DiskResult read = ReadRawDisk(session_, &disk);
    std::vector<uint8_t> data;
    if (read.ok()) read = RawFileData(session_, &disk, entry.index, &data);
    if (!read.ok()) return ErrnoFor(read.error);
    OpenFile file;
    file.dosName = entry.dosName;
    file.fromImage = true;
    file.data.assign(data.begin(), data.end());
    *handle = Keep(std::move(file));
    return 0;
}

int DiskFolder::TypeOf(const std::string& dosName, uint8_t* type) {
    if (int failed = SyncIfChanged()) return failed;
    int index = IndexNamed(Dos(), dosName);
    RawDisk disk;
    DiskResult read = ReadRawDisk(session_, &disk);
    if (!read.ok()) return ErrnoFor(read.error);
    const RawEntry* entry = disk.Entry(index);
    if (entry == nullptr) return -EIO;
    *type = entry->type;
    return 0;
}

// The file now under dosName takes the kind and lock bit of kept; its
// closed bit stays its own.
int DiskFolder::GiveType(const std::string& dosName, uint8_t kept) {
    changed_ = true;
    return Restarted([&]() {
        int index = IndexNamed(Dos(), dosName);
        RawDisk disk;
        DiskResult result = ReadRawDisk(session_, &disk);
        const RawEntry* entry = result.ok() ? disk.Entry(index) : nullptr;
        if (entry == nullptr) return result.ok() ? -EIO : ErrnoFor(result.error);
        uint8_t keep = kTypeKind | kTypeLocked;
        uint8_t type = static_cast<uint8_t>((entry->type & ~keep) | (kept & keep));
        result = SetEntryType(session_, disk, entry->index, type);
        return result.ok() ? 0 : ErrnoFor(result.error);
    });
}

// Whether a later file bears the name of entry (a file the name reaches).
bool DiskFolder::SharedName(const FolderEntry& entry) {
    const std::vector<FolderEntry>* entries = nullptr;
    if (Listing(&entries) != 0) return false;
    for (const FolderEntry& other : *entries) {
        if (other.viaImage && SameName(other.dosName, entry.dosName)) return true;
    }
    return false;
}

// Whether a program holds the file of that name open here. A flush ends
// the handler's handle, so the handler alone would let such a file be
// deleted, and a later write through the descriptor would reopen the name
// and land in whatever new file bears it.
bool DiskFolder::HeldOpen(const std::string& dosName) const {
    for (const auto& [number, file] : files_) {
        if (!file.image && !file.fromImage && SameName(file.dosName, dosName)) return true;
    }
    return false;
}

namespace {

uint8_t KindOfNewName(const std::string& name) {
    if (name.size() < 4) return kKindPrg;
    std::string suffix = name.substr(name.size() - 4);
    for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (suffix == ".seq") return kKindSeq;
    if (suffix == ".usr") return kKindUsr;
    return kKindPrg;
}

}  // namespace

// ---- Operations -------------------------------------------------------------------

int DiskFolder::Stat(const std::string& path, FolderEntry* entry) {
    if (int bad = Ready()) return bad;
    return Lookup(path, entry);
}

int DiskFolder::List(std::vector<std::string>* names) {
    if (int bad = Ready()) return bad;
    const std::vector<FolderEntry>* entries = nullptr;
    if (int failed = Listing(&entries)) return failed;
    names->clear();
    for (const FolderEntry& entry : *entries) names->push_back(entry.shown);
    return 0;
}

int DiskFolder::Open(const std::string& path, int flags, uint64_t* handle) {
    if (int bad = Ready()) return bad;
    FolderEntry entry;
    if (int failed = Lookup(path, &entry)) return failed;
    if (entry.kind == FolderEntry::kRoot) return -EISDIR;
    bool writing = (flags & O_ACCMODE) != O_RDONLY;
    if (writing && readOnly_) return -EROFS;
    if (entry.viaImage) return writing ? -EACCES : OpenFromImage(entry, handle);
    if (writing && entry.locked) return -EPERM;
    bool image = entry.kind == FolderEntry::kSpecial && Lower(entry.dosName) == "$d64";
    // "$" and "$opt" are read-only; an exclusive open of either would make
    // a real file of that name instead of opening the one asked for.
    if (writing && entry.kind == FolderEntry::kSpecial && !image) return -EACCES;
    // The raw image shows the directory and BAM as last written back, and a
    // pending write-back would land on top of an image written through it.
    if (image) {
        if (int failed = SyncIfChanged()) return failed;
    }
    LONG action = !writing ? ACTION_FINDINPUT
                           : ((flags & O_TRUNC) ? ACTION_FINDOUTPUT : ACTION_FINDUPDATE);
    FileHandle* fh = Dos().Open(entry.dosName, action);
    if (fh == nullptr) return Fail();
    if (action == ACTION_FINDOUTPUT && Dos().LastError() == ERROR_DISK_WRITE_PROTECTED) {
        Dos().Close(fh);
        return -EROFS;
    }
    if (action == ACTION_FINDOUTPUT) Changed();
    OpenFile file;
    file.dosName = entry.dosName;
    file.reopenAction = writing ? ACTION_FINDUPDATE : ACTION_FINDINPUT;
    file.fh = fh;
    file.image = image;
    *handle = Keep(std::move(file));
    return 0;
}

int DiskFolder::Create(const std::string& path, uint64_t* handle) {
    if (int bad = Ready()) return bad;
    std::string shown;
    if (int bad = NameInPath(path, &shown)) return bad;
    if (readOnly_) return -EROFS;
    if (int bad = CheckNewName(shown)) return bad;
    std::string dosName = DosNameFor(shown);
    FileHandle* fh = Dos().Open(dosName, ACTION_FINDOUTPUT);
    Changed();
    if (fh == nullptr) return Fail();
    OpenFile file;
    file.dosName = dosName;
    file.reopenAction = ACTION_FINDUPDATE;
    file.fh = fh;
    *handle = Keep(std::move(file));
    // A name ending in .seq or .usr makes a file of that kind, as put
    // makes it; the handler makes every new file a PRG.
    uint8_t kind = KindOfNewName(shown);
    if (kind != kKindPrg) return GiveType(dosName, kind);
    return 0;
}

long DiskFolder::Read(uint64_t handle, char* buffer, size_t size, off_t offset) {
    if (int bad = Ready()) return bad;
    OpenFile* file = File(handle);
    if (file == nullptr) return -EBADF;
    if (file->fromImage) {
        // A read that reaches past what could be read of a file fails: a
        // short answer would pass for the file's end.
        if (file->incomplete && offset >= 0 && static_cast<size_t>(offset) + size > file->data.size()) return -EIO;
        if (offset < 0 || static_cast<size_t>(offset) >= file->data.size()) return 0;
        size_t n = std::min(size, file->data.size() - static_cast<size_t>(offset));
        std::copy_n(file->data.begin() + offset, n, buffer);
        return static_cast<long>(n);
    }
    // Past the largest file there is nothing to read; the handler's seek
    // takes no wider offset.
    if (offset < 0 || offset > (file->image ? kImageBytes : kMaxFileBytes)) return 0;
    if (int failed = EnsureOpen(file)) return failed;
    if (!SeekTo(file, static_cast<SIPTR>(offset))) {
        // At or past the end there is nothing to read.
        if (Dos().LastError() == ERROR_SEEK_ERROR) return 0;
        return Fail();
    }
    size_t got = 0;
    while (got < size) {
        SIPTR n = Dos().Read(file->fh, buffer + got, static_cast<SIPTR>(size - got));
        if (n < 0) return got > 0 ? static_cast<long>(got) : Fail();
        if (n == 0) break;
        got += static_cast<size_t>(n);
        file->pos += n;
    }
    if (got < size) {
        // The handler stops a read early, without an error, when a block
        // cannot be fetched: that is no end of file.
        SIPTR length = 0;
        if (int failed = FileSize(file, &length)) return got > 0 ? static_cast<long>(got) : failed;
        if (file->pos < length && got == 0) return -EIO;
    }
    return static_cast<long>(got);
}

long DiskFolder::Write(uint64_t handle, const char* buffer, size_t size, off_t offset) {
    if (int bad = Ready()) return bad;
    if (readOnly_) return -EROFS;
    OpenFile* file = File(handle);
    if (file == nullptr) return -EBADF;
    if (file->fromImage) return -EBADF;
    // Refused before any seek: no disk holds a byte there, and an offset
    // of 4 GiB or more must never come to stand for a smaller one.
    if (offset < 0) return -EINVAL;
    if (offset > (file->image ? kImageBytes : kMaxFileBytes)) return -EFBIG;
    if (int failed = EnsureOpen(file)) return failed;
    Changed();
    if (!SeekTo(file, static_cast<SIPTR>(offset))) {
        if (Dos().LastError() != ERROR_SEEK_ERROR) return Fail();
        // Past the end: the gap becomes zeros, as a hole reads. A gap no
        // disk can hold is refused before it fills this one.
        if (file->image || offset > kMaxFileBytes) return -EFBIG;
        SIPTR length = 0;
        if (int failed = FileSize(file, &length)) return failed;
        if (int full = RoomToGrow(Dos(), length, static_cast<SIPTR>(offset + size))) return full;
        if (!SeekTo(file, length)) return Fail();
        if (int failed = WriteZeros(file, static_cast<SIPTR>(offset) - length)) return failed;
    }
    long written = WriteAll(file, buffer, size);
    if (written > 0 && file->image) file->wroteImage = true;
    return written;
}

int DiskFolder::TruncateFile(OpenFile* file, const FolderEntry& entry, off_t length) {
    OpenFile own;
    bool temporary = file == nullptr;
    if (temporary) {
        own.dosName = entry.dosName;
        own.reopenAction = ACTION_FINDUPDATE;
        file = &own;
    }
    SIPTR target = static_cast<SIPTR>(length);
    int result = EnsureOpen(file);
    if (result == 0) Changed();
    if (result == 0 && target > entry.size) {
        result = RoomToGrow(Dos(), entry.size, target);
        if (result == 0) result = SeekTo(file, entry.size) ? WriteZeros(file, target - entry.size) : Fail();
    } else if (result == 0) {
        // Shorter: the handler only truncates to nothing, so keep what
        // stays, empty the file and write it again. Nothing is lost if the
        // read fails; the rewrite needs no more blocks than were freed.
        std::vector<char> kept;
        if (target > 0) result = SeekTo(file, 0) ? ReadAll(file, &kept, target) : Fail();
        if (result == 0) result = ReopenEmpty(file);
        if (result == 0 && !kept.empty()) {
            long n = WriteAll(file, kept.data(), kept.size());
            if (n < 0) result = static_cast<int>(n);
            else if (static_cast<size_t>(n) < kept.size()) result = -EIO;
        }
    }
    if (temporary) {
        int ended = EndHandle(file);
        if (file->fh != nullptr) Dos().FreeHandle(file->fh);
        if (result == 0) result = ended;
    }
    return result;
}

int DiskFolder::Truncate(const std::string& path, off_t length, const uint64_t* handle) {
    if (int bad = Ready()) return bad;
    if (readOnly_) return -EROFS;
    if (length < 0) return -EINVAL;
    OpenFile* file = nullptr;
    if (handle != nullptr) {
        file = File(*handle);
        if (file == nullptr) return -EBADF;
    }
    FolderEntry entry;
    if (int failed = Lookup(path, &entry)) return failed;
    if (entry.kind == FolderEntry::kRoot) return -EISDIR;
    if (entry.viaImage) return -EACCES;
    if (entry.kind == FolderEntry::kSpecial) {
        // "$d64" keeps its size: an open that truncates leaves it whole too,
        // so that copying an image onto it works.
        if (Lower(entry.dosName) == "$d64") {
            return (length == 0 || length == kImageBytes) ? 0 : -ENOTSUP;
        }
        return length == entry.size ? 0 : -EACCES;
    }
    if (length == entry.size) return 0;
    if (entry.locked) return -EPERM;
    if (length > kMaxFileBytes) return -EFBIG;
    return TruncateFile(file, entry, length);
}

int DiskFolder::Unlink(const std::string& path) {
    if (int bad = Ready()) return bad;
    if (readOnly_) return -EROFS;
    FolderEntry entry;
    if (int failed = Lookup(path, &entry)) return failed;
    if (entry.kind == FolderEntry::kRoot) return -EISDIR;
    // Deleting by name would take the earlier file of that name.
    if (entry.viaImage) return -EPERM;
    if (entry.locked) return -EPERM;
    if (entry.kind == FolderEntry::kFile && HeldOpen(entry.dosName)) return -EBUSY;
    bool deleted = Dos().Delete(entry.dosName);
    // Deleting "$opt" is refused, but compacts the directory on the way.
    Changed();
    return deleted ? 0 : Fail();
}

int DiskFolder::Rename(const std::string& from, const std::string& to, unsigned flags) {
    if (int bad = Ready()) return bad;
    if ((flags & ~unsigned(RENAME_NOREPLACE)) != 0) return -EINVAL;
    if (readOnly_) return -EROFS;
    FolderEntry source;
    if (int failed = Lookup(from, &source)) return failed;
    if (source.kind == FolderEntry::kRoot) return -EBUSY;
    if (source.viaImage) return -EPERM;
    std::string shown;
    if (int bad = NameInPath(to, &shown)) return bad;
    if (int bad = CheckNewName(shown)) return bad;
    std::string newName = DosNameFor(shown);
    FolderEntry target;
    int found = Lookup(to, &target);
    if (found != 0 && found != -ENOENT) return found;
    bool sameFile = found == 0 && target.kind == FolderEntry::kFile &&
                    source.kind == FolderEntry::kFile && SameName(target.dosName, source.dosName);
    if (found == 0 && target.viaImage) return -EPERM;
    bool replacing = found == 0 && !sameFile && source.kind == FolderEntry::kFile;
    // With later files of the target's name (NAME~2), deleting the target
    // would hand its name to the next of them, and the renamed file would
    // land behind it where the name does not reach: refuse before anything
    // is deleted.
    if (replacing && target.kind == FolderEntry::kFile && SharedName(target)) return -EPERM;
    // A file replaced through a rename (how editors and sed -i save) keeps
    // its kind and lock bit, which the type byte holds.
    uint8_t keptType = 0, sourceType = 0;
    if (replacing && target.kind == FolderEntry::kFile && !(flags & RENAME_NOREPLACE)) {
        if (int failed = TypeOf(target.dosName, &keptType)) return failed;
        if (int failed = TypeOf(source.dosName, &sourceType)) return failed;
    }
    host::DosClient& dos = Dos();
    if (replacing) {
        if (flags & RENAME_NOREPLACE) return -EEXIST;
        // Replacing a file unlinks it.
        if (target.locked) return -EPERM;
        if (target.kind == FolderEntry::kFile && HeldOpen(target.dosName)) return -EBUSY;
        // The file that is replaced goes first. Make sure the rename will
        // be allowed (nobody holds the old name exclusively) before that.
        BPTR lock = dos.Lock(source.dosName, SHARED_LOCK);
        if (lock == 0) return Fail();
        dos.UnLock(lock);
        bool deleted = dos.Delete(target.dosName);
        Changed();
        if (!deleted) return Fail();
    }
    bool renamed = dos.Rename(source.dosName, newName);
    Changed();
    if (!renamed) return Fail();
    for (auto& [number, file] : files_) {
        if (SameName(file.dosName, source.dosName)) file.dosName = newName;
    }
    uint8_t keep = kTypeKind | kTypeLocked;
    if (replacing && target.kind == FolderEntry::kFile && (keptType & keep) != (sourceType & keep)) {
        return GiveType(newName, keptType);
    }
    return 0;
}

int DiskFolder::SetWritable(const std::string& path, bool writable) {
    if (int bad = Ready()) return bad;
    FolderEntry entry;
    if (int failed = Lookup(path, &entry)) return failed;
    // A numbered file is read through "$d64" and has no name of its own to
    // patch by; the root and the special files keep no bit.
    if (entry.kind != FolderEntry::kFile || entry.viaImage) return 0;
    if (entry.locked == !writable) return 0;
    if (readOnly_) return -EROFS;
    uint8_t type = 0;
    if (int failed = TypeOf(entry.dosName, &type)) return failed;
    type = static_cast<uint8_t>(writable ? type & ~kTypeLocked : type | kTypeLocked);
    // Through "$d64" with no handle open, as the lock command sets it.
    return GiveType(entry.dosName, type);
}

int DiskFolder::StatFs(FolderSpace* space) {
    if (int bad = Ready()) return bad;
    InfoData* info = host::DosClient::NewInfo();
    if (info == nullptr) return -ENOMEM;
    int result = Dos().DiskInfo(info) ? 0 : Fail();
    if (result == 0) {
        space->blockSize = static_cast<unsigned long>(info->id_BytesPerBlock);
        space->blocks = static_cast<unsigned long>(info->id_NumBlocks);
        LONG unused = info->id_NumBlocks - info->id_NumBlocksUsed;
        space->freeBlocks = static_cast<unsigned long>(std::max<LONG>(unused, 0));
        space->nameMax = kMaxDiskName;
    }
    host::DosClient::Free(info);
    return result;
}

int DiskFolder::Flush(uint64_t handle) {
    if (int bad = Ready()) return bad;
    OpenFile* file = File(handle);
    if (file == nullptr) return -EBADF;
    if (int failed = EndHandle(file)) return failed;
    if (file->wroteImage) {
        // The handler does not read back what was written under it: a new
        // one reads the new disk.
        file->wroteImage = false;
        return Sync();
    }
    return 0;
}

int DiskFolder::Release(uint64_t handle) {
    OpenFile* file = File(handle);
    if (file == nullptr) return -EBADF;
    int result = Flush(handle);
    if (file->fh != nullptr) Dos().FreeHandle(file->fh);
    files_.erase(handle);
    return result;
}

int DiskFolder::CloseAll() {
    int result = 0;
    if (!session_.Running()) return result;
    for (auto& [number, file] : files_) {
        int ended = EndHandle(&file);
        if (file.fh != nullptr) {
            // Not retried: the handler is about to go.
            Dos().FreeHandle(file.fh);
            file.fh = nullptr;
        }
        if (result == 0) result = ended;
    }
    return result;
}

int DiskFolder::Sync() {
    if (int bad = Ready()) return bad;
    if (!changed_) return 0;  // nothing waits for a write-back
    return Restarted(nullptr);
}

int DiskFolder::Restarted(const std::function<int()>& between) {
    // Files open now are opened again at once, at the same place, so that
    // the locks that keep others away from them are held again.
    std::map<uint64_t, SIPTR> reopen;
    for (const auto& [number, file] : files_) {
        if (file.fh != nullptr) reopen[number] = file.pos;
    }
    int result = CloseAll();
    listingValid_ = false;
    if (!session_.Restart().empty() && result == 0) result = -EIO;
    changed_ = false;
    if (!session_.Running()) return result;
    if (between) {
        // No handle is open, so no close can write the handler's table over
        // what this step changes on the disk.
        int done = between();
        if (result == 0) result = done;
        listingValid_ = false;
        if (!session_.Running()) return result;
    }
    for (const auto& [number, pos] : reopen) {
        OpenFile& file = files_.at(number);
        int opened = EnsureOpen(&file);
        if (opened == 0 && !SeekTo(&file, pos)) opened = Fail();
        if (result == 0) result = opened;
    }
    return result;
}

}  // namespace cli
