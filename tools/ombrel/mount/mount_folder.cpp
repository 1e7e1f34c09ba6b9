#include "mount/mount_folder.h"

#include <cctype>

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>  // RENAME_NOREPLACE
#include <set>

#include "cli/cli.h"
#include "disk/disk_io.h"
#include "disk/named_files.h"
#include "disk/raw_disk.h"
#include "format/format.h"
#include "host/dos_errors.h"
#include "local/exact_name.h"

namespace cli {

namespace {

constexpr LONG kImageBytes = 683 * 256;
// No file can hold more than every block outside track 18 holds.
constexpr SIPTR kMaxFileBytes = 664 * 254;

std::string Lower(const std::string& text) {
    std::string lower = text;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower;
}

// The handler compares names without regard to case, so the folder does too.
bool SameName(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

// A name's bytes with the letters 0x61-0x7A (shown A-Z) as 0x41-0x5A (shown
// a-z): the folder finds a name regardless of case, as the handler does.
std::string FoldCase(const std::string& petscii) {
    std::string folded = petscii;
    for (char& c : folded) {
        unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x61 && byte <= 0x7A) c = static_cast<char>(byte - 0x20);
    }
    return folded;
}

// The bytes the handler writes for a name of its own.
std::string HandlerBytes(const std::string& dosName) {
    UBYTE field[kMaxDiskName];
    ombrel::asciito64(field, dosName.c_str(), kMaxDiskName);
    return PetsciiName(field);
}

std::string WithOrdinal(const std::string& form, int ordinal) {
    return ordinal <= 1 ? form : form + "~" + std::to_string(ordinal);
}

const RawEntry* SlotAt(const std::vector<RawEntry>& raw, int index) {
    for (const RawEntry& slot : raw) {
        if (slot.index == index) return &slot;
    }
    return nullptr;
}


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

}  // namespace

int ParseFolderName(const std::string& shown, std::string* petscii, int* ordinal) {
    std::string why;
    return ParseNameArg(shown, petscii, ordinal, &why) ? 0 : -EINVAL;
}

int CheckNewName(const std::string& petscii) {
    if (petscii.empty()) return -EINVAL;
    if (petscii.size() > kMaxDiskName) return -ENAMETOOLONG;
    // "$", "$d64" and "$opt" reach the special files, never a file so named.
    if (IsSpecialName(HandlerReading(petscii))) return -EPERM;
    return 0;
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
        // The names' bytes come from the directory as last written back; a
        // slot that does not hold what the walk lists has a change pending,
        // which the handler made with a name of its own.
        std::vector<RawEntry> raw;
        bool rawRead = ReadRawDirectory(Dos(), &raw).ok();
        listing_.clear();
        std::map<std::string, int> sameBytes, sameReading;
        for (const DiskEntry& item : walk) {
            FolderEntry entry;
            entry.kind = FolderEntry::kFile;
            entry.dosName = item.name;
            entry.size = item.size;
            entry.blocks = item.blocks;
            entry.index = item.index;
            const RawEntry* slot = rawRead ? SlotAt(raw, item.index) : nullptr;
            bool matched = slot != nullptr && slot->name == item.name;
            entry.petscii = matched ? slot->petscii : HandlerBytes(item.name);
            auto pending = pendingNames_.find(Lower(item.name));
            if (pending != pendingNames_.end()) entry.petscii = pending->second;
            entry.locked = matched && slot->Locked();
            // A name reaches the first file that the handler reads it for;
            // "$", "$d64" and "$opt" reach the special files, so a file so
            // named counts from 2.
            std::string lowered = Lower(item.name);
            bool special = IsSpecialName(lowered);
            int& same = sameBytes[entry.petscii];
            if (same == 0 && special) same = 1;
            entry.ordinal = ++same;
            entry.viaImage = ++sameReading[lowered] > 1 || special;
            entry.shown = WithOrdinal(ExactName(entry.petscii), entry.ordinal);
            if (entry.petscii.empty()) continue;  // no name to show it by
            listing_.push_back(entry);
        }
        if (rawRead) AddUnlisted(raw, &listing_);
        listingValid_ = true;
    }
    *entries = &listing_;
    return 0;
}

void DiskFolder::AddUnlisted(const std::vector<RawEntry>& raw, std::vector<FolderEntry>* entries) {
    std::set<int> listed;
    for (const FolderEntry& entry : *entries) listed.insert(entry.index);
    for (const RawEntry& slot : raw) {
        if (!slot.IsFile() || listed.count(slot.index) || slot.petscii.empty()) continue;
        int ordinal = 1;
        for (const FolderEntry& other : *entries) ordinal += other.petscii == slot.petscii ? 1 : 0;
        FolderEntry entry;
        entry.kind = FolderEntry::kFile;
        entry.petscii = slot.petscii;
        entry.ordinal = ordinal;
        entry.shown = WithOrdinal(ExactName(slot.petscii), ordinal);
        entry.dosName = slot.name;
        entry.size = LONG(slot.blocks) * 254;
        entry.blocks = slot.blocks;
        entry.index = slot.index;
        entry.locked = slot.Locked();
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

// The file with these very bytes, else the first whose bytes differ from
// them in letter case only.
const FolderEntry* DiskFolder::Find(const std::vector<FolderEntry>& entries, const std::string& petscii,
                                    int ordinal) const {
    for (const FolderEntry& entry : entries) {
        if (entry.petscii == petscii && entry.ordinal == ordinal) return &entry;
    }
    std::string folded = FoldCase(petscii);
    for (const FolderEntry& entry : entries) {
        if (FoldCase(entry.petscii) == folded && entry.ordinal == ordinal) return &entry;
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
    std::string petscii;
    int ordinal = 1;
    if (ParseFolderName(shown, &petscii, &ordinal) != 0) return -ENOENT;
    const std::vector<FolderEntry>* entries = nullptr;
    if (int failed = Listing(&entries)) return failed;
    if (const FolderEntry* found = Find(*entries, petscii, ordinal)) {
        *entry = *found;
        // A file open for writing is as long as its kept bytes.
        const KeptFile* kept = KeptFor(*entry);
        if (kept != nullptr) {
            entry->size = static_cast<LONG>(kept->data.size());
            entry->blocks = static_cast<LONG>(BlocksFor(entry->size));
        }
        return 0;
    }
    std::string dosName = HandlerReading(petscii);
    if (ordinal > 1 || !IsSpecialName(dosName)) return -ENOENT;
    // The listing text is rebuilt by the write-back; write pending changes
    // first so that its size and text show them.
    if (Lower(dosName) == "$") {
        // Files open for writing too; one whose bytes the disk does not
        // take keeps them, and its close or fsync tells.
        WriteBackAll();
        if (int failed = SyncIfChanged()) return failed;
    }
    // Compacting would move the slots that open files are found by.
    if (Lower(dosName) == "$opt") {
        renamedAway_.clear();
        for (const auto& [number, kept] : kept_) {
            if (!kept.unlinked && kept.slot >= 0) return -EBUSY;
        }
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
    std::vector<uint8_t> data;
    if (int failed = SlotData(entry.index, &data)) return failed;
    OpenFile file;
    file.dosName = entry.dosName;
    file.fromImage = true;
    file.slot = entry.index;
    file.petscii = entry.petscii;
    file.data.assign(data.begin(), data.end());
    *handle = Keep(std::move(file));
    return 0;
}

// Readers that took a copy of the file listed as entry see it truncated.
void DiskFolder::TruncateCopies(const FolderEntry& entry, size_t length) {
    for (auto& [handle, file] : files_) {
        if (file.fromImage && !file.incomplete && file.slot == entry.index && file.petscii == entry.petscii) {
            file.data.resize(length, 0);
        }
    }
}

// Readers that took a copy of the file listed as entry share its kept
// bytes from now on, so that they see what its writers write.
void DiskFolder::JoinCopies(const FolderEntry& entry, uint64_t id) {
    for (auto& [handle, file] : files_) {
        if (!file.fromImage || file.kept != 0 || file.slot != entry.index || file.petscii != entry.petscii) continue;
        file.fromImage = false;
        file.data.clear();
        file.dosName.clear();
        Attach(&file, id);
    }
}

int DiskFolder::TypeAt(int index, uint8_t* type) {
    if (int failed = SyncIfChanged()) return failed;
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
    return GiveTypeAt(IndexNamed(Dos(), dosName), kept);
}

int DiskFolder::GiveTypeAt(int index, uint8_t kept) {
    changed_ = true;
    return Restarted([&]() {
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

// Whether the handler, asked for the name it reads these bytes as, makes
// or finds this very name: it writes these bytes, and no listed file but
// the two slots given reads the same to it.
bool DiskFolder::HandlerReachesAmong(const std::vector<FolderEntry>& entries, const std::string& petscii,
                                     int besides, int alsoBesides) const {
    if (!HandlerWrites(petscii)) return false;
    std::string wanted = Lower(HandlerReading(petscii));
    if (IsSpecialName(wanted)) return false;
    for (const FolderEntry& entry : entries) {
        if (entry.index == besides || entry.index == alsoBesides) continue;
        if (Lower(entry.dosName) == wanted) return false;
    }
    return true;
}

// A name of ASCII letters that no listed or pending file bears.
std::string DiskFolder::SpareName(const std::vector<FolderEntry>& entries) const {
    for (int n = 0;; ++n) {
        std::string name = "ombrel-tmp-" + std::to_string(n);
        bool taken = pendingNames_.count(name) > 0;
        for (const FolderEntry& entry : entries) taken = taken || Lower(entry.dosName) == name;
        for (const auto& [number, kept] : kept_) taken = taken || (!kept.unlinked && SameName(kept.dosName, name));
        for (const auto& [number, file] : files_) taken = taken || SameName(file.dosName, name);
        if (!taken) return name;
    }
}

namespace {

// A slot's bytes after its chain link, at an offset in "$d64".
std::vector<uint8_t> SlotBody(const RawDisk& disk, SIPTR at) {
    constexpr size_t kBody = 30;
    return std::vector<uint8_t>(disk.image.begin() + long(at), disk.image.begin() + long(at + SIPTR(kBody)));
}

}  // namespace

// Writes new name bytes into the slot at index through "$d64", with no
// handle open, after checking the slot holds the name expected there.
int DiskFolder::Respell(int index, const std::string& expected, const std::string& petscii) {
    return PatchDirectory([&](const RawDisk& disk) {
        const RawEntry* slot = disk.Entry(index);
        if (slot == nullptr || !slot->IsFile() || slot->petscii != expected) return -EIO;
        DiskResult set = SetEntryName(session_, disk, index, petscii);
        return set.ok() ? 0 : ErrnoFor(set.error);
    });
}

// A patch of the directory through "$d64" between two handlers: patch
// gets the directory as the disk holds it once the first has written back,
// and answers 0 or -errno.
int DiskFolder::PatchDirectory(const std::function<int(const RawDisk&)>& patch) {
    changed_ = true;
    int result = Restarted([&]() {
        RawDisk disk;
        DiskResult read = ReadRawDisk(session_, &disk);
        if (!read.ok()) return ErrnoFor(read.error);
        return patch(disk);
    });
    listingValid_ = false;
    return result;
}

// Writes two slots' bytes, at offsets in "$d64": in one write when they lie
// in one block, else the first made durable before the second goes out, so
// that no moment leaves what the first holds out of the directory.
int DiskFolder::WriteTwoSlots(const RawDisk& disk, SIPTR firstAt, const std::vector<uint8_t>& first, SIPTR secondAt,
                              const std::vector<uint8_t>& second) {
    DiskResult done;
    if (firstAt / 256 == secondAt / 256) {
        SIPTR from = std::min(firstAt, secondAt);
        SIPTR to = std::max(firstAt + SIPTR(first.size()), secondAt + SIPTR(second.size()));
        std::vector<uint8_t> span(disk.image.begin() + long(from), disk.image.begin() + long(to));
        std::copy(first.begin(), first.end(), span.begin() + (firstAt - from));
        std::copy(second.begin(), second.end(), span.begin() + (secondAt - from));
        done = PatchDisk(session_, from, span);
        return done.ok() ? 0 : ErrnoFor(done.error);
    }
    done = PatchDisk(session_, firstAt, first);
    if (done.ok()) {
        std::string synced = session_.MakeDurable();
        if (!synced.empty()) done.message = synced;
    }
    if (done.ok()) done = PatchDisk(session_, secondAt, second);
    return done.ok() ? 0 : ErrnoFor(done.error);
}

// Gives a file that the handler's name does not reach a spare name that
// does, for as long as it is written: its own bytes come back when its
// last descriptor closes (SettleName).
int DiskFolder::MakeReachable(FolderEntry* entry) {
    if (!entry->viaImage) return 0;
    if (entry->unreadable) return -EIO;
    const std::vector<FolderEntry>* entries = nullptr;
    if (int failed = Listing(&entries)) return failed;
    std::string spare = SpareName(*entries);
    if (int failed = Respell(entry->index, entry->petscii, HandlerBytes(spare))) return failed;
    pendingNames_[spare] = entry->petscii;
    entry->dosName = spare;
    entry->viaImage = false;
    return 0;
}

bool DiskFolder::Pending(const std::string& dosName) const { return pendingNames_.count(Lower(dosName)) > 0; }

// The exact form of the name a file of the handler's name has, or will
// have once it takes its own bytes back.
std::string DiskFolder::ShownFor(const std::string& dosName) const {
    auto pending = pendingNames_.find(Lower(dosName));
    return ExactName(pending != pendingNames_.end() ? pending->second : HandlerBytes(dosName));
}

// Whether a descriptor reads the file of that name through a DOS handle, or
// keeps its bytes to write under that name.
bool DiskFolder::HeldByHandle(const std::string& dosName) const {
    for (const auto& [handle, file] : files_) {
        if (!file.image && !file.fromImage && SameName(file.dosName, dosName)) return true;
    }
    return false;
}

// A file under a spare name takes its own bytes back.
int DiskFolder::SettleName(const std::string& dosName) {
    auto pending = pendingNames_.find(Lower(dosName));
    if (pending == pendingNames_.end()) return 0;
    std::string petscii = pending->second;
    int index = IndexNamed(Dos(), dosName);
    if (index < 0) {
        pendingNames_.erase(pending);  // deleted
        return 0;
    }
    int result = Respell(index, HandlerBytes(dosName), petscii);
    if (result == 0) pendingNames_.erase(Lower(dosName));
    return result;
}

// The directory patch that ends a rename the handler cannot do alone: the
// entry at `from` (holding the bytes expected) takes the name given (if
// any) and, when it replaced a file, moves into that file's slot, `into`,
// with that file's kind and lock bit, so that the directory keeps its
// order. The new slot is written first, so that no moment leaves the file
// out of the directory; in one block both go in one write.
int DiskFolder::MoveEntry(int from, int into, const std::string& expected, const std::string& petscii,
                          uint8_t keptType) {
    return PatchDirectory([&](const RawDisk& disk) {
        const RawEntry* source = disk.Entry(from);
        if (source == nullptr || !source->IsFile() || source->petscii != expected) return -EIO;
        SIPTR sourceAt = source->offset + 2;
        std::vector<uint8_t> body = SlotBody(disk, sourceAt);
        if (!petscii.empty()) {
            std::fill(body.begin() + (ombrel::kEntryName - 2), body.begin() + (ombrel::kEntryName - 2 + kMaxDiskName), 0xA0);
            std::copy(petscii.begin(), petscii.end(), body.begin() + (ombrel::kEntryName - 2));
        }
        const RawEntry* target = into >= 0 ? disk.Entry(into) : nullptr;
        if (into >= 0 && (target == nullptr || target->type != 0)) return -EIO;
        if (target == nullptr) {
            DiskResult done = PatchDisk(session_, sourceAt, body);
            return done.ok() ? 0 : ErrnoFor(done.error);
        }
        uint8_t keep = kTypeKind | kTypeLocked;
        body[0] = static_cast<uint8_t>((body[0] & ~keep) | (keptType & keep));
        // The file in its new slot, then its old slot emptied.
        return WriteTwoSlots(disk, target->offset + 2, body, sourceAt, {0});
    });
}

// An editor that keeps a backup renames the file to it and writes the text
// anew under the name, which the handler adds at the directory's end: the
// new file and the backup trade slots, so that the file keeps its place (a
// LOAD"*",8 loads the same first file). Only while the new file is still
// empty, and with the backup where the rename left it; else nothing moves.
// In one block both slots go in one write; across two, the backup's slot
// is written first, so no moment leaves it out of the directory.
int DiskFolder::TakeBackSlot(const std::string& petscii, const std::string& dosName) {
    auto away = renamedAway_.find(petscii);
    if (away == renamedAway_.end()) return 0;
    RenamedAway was = away->second;
    renamedAway_.erase(away);
    int made = IndexNamed(Dos(), dosName);
    if (made <= was.slot || KeptIdAt(was.slot) != 0 || KeptIdAt(made) != 0) return 0;
    return PatchDirectory([&](const RawDisk& disk) {
        const RawEntry* backup = disk.Entry(was.slot);
        const RawEntry* fresh = disk.Entry(made);
        if (backup == nullptr || fresh == nullptr || !backup->IsFile() || !fresh->IsFile() ||
            backup->petscii != was.petscii || fresh->petscii != HandlerBytes(dosName)) {
            return 0;
        }
        SIPTR backupAt = backup->offset + 2, freshAt = fresh->offset + 2;
        // The backup in the new file's slot first, then the new file in the backup's.
        return WriteTwoSlots(disk, freshAt, SlotBody(disk, backupAt), backupAt, SlotBody(disk, freshAt));
    });
}

// ---- Files kept in memory while open for writing -------------------------------

DiskFolder::KeptFile* DiskFolder::KeptNamed(const std::string& dosName) {
    for (auto& [number, kept] : kept_) {
        if (!kept.unlinked && SameName(kept.dosName, dosName)) return &kept;
    }
    return nullptr;
}

DiskFolder::KeptFile* DiskFolder::KeptOf(const OpenFile& file) {
    if (file.kept == 0) return nullptr;
    auto it = kept_.find(file.kept);
    return it == kept_.end() ? nullptr : &it->second;
}

// The number of the kept file found by the slot at index, 0: none.
uint64_t DiskFolder::KeptIdAt(int index) const {
    for (const auto& [number, kept] : kept_) {
        if (!kept.unlinked && kept.slot >= 0 && kept.slot == index) return number;
    }
    return 0;
}

// The kept bytes of the file listed as entry, if a descriptor has them.
DiskFolder::KeptFile* DiskFolder::KeptFor(const FolderEntry& entry) {
    if (entry.kind != FolderEntry::kFile) return nullptr;
    if (uint64_t id = KeptIdAt(entry.index)) return &kept_.at(id);
    return entry.viaImage ? nullptr : KeptNamed(entry.dosName);
}

// The file found by the slot at index is gone from the disk, as KeptGone.
void DiskFolder::KeptGoneAt(int index) {
    uint64_t id = KeptIdAt(index);
    if (id == 0) return;
    kept_.at(id).unlinked = true;
    if (kept_.at(id).users == 0) kept_.erase(id);
}

std::string DiskFolder::KeptShown(const KeptFile& kept) const {
    return kept.slot >= 0 ? ExactName(kept.petscii) : ShownFor(kept.dosName);
}

// The file just opened by a descriptor under a spare name takes its own
// bytes back at once, so that the disk names it rightly however the mount
// ends; its kept bytes find it by its slot from now on, and take the spare
// name again only while they are written back. On failure the descriptor
// is let go: the name stays pending, for the unmount to give back.
int DiskFolder::SettleKept(const std::string& spare, uint64_t handle) {
    OpenFile* file = File(handle);
    KeptFile* kept = file != nullptr ? KeptOf(*file) : nullptr;
    auto pending = pendingNames_.find(Lower(spare));
    if (kept == nullptr || pending == pendingNames_.end()) return -EIO;
    std::string petscii = pending->second;
    int index = IndexNamed(Dos(), spare);
    int settled = index < 0 ? -EIO : SettleName(spare);
    if (settled != 0) {
        kept->dirty = false;  // nothing the failed open did is to be written
        Detach(file);
        files_.erase(handle);
        return settled;
    }
    kept->slot = index;
    kept->petscii = petscii;
    kept->dosName.clear();
    file->dosName.clear();
    return 0;
}

void DiskFolder::Attach(OpenFile* file, uint64_t id) {
    file->kept = id;
    ++kept_.at(id).users;
}

// The descriptor no longer uses its kept file. The last one drops it,
// unless its changes are still not on the disk: then it stays, for the
// unmount to try again (and for a later open to see).
void DiskFolder::Detach(OpenFile* file) {
    KeptFile* kept = KeptOf(*file);
    file->kept = 0;
    if (kept == nullptr || --kept->users > 0) return;
    if (kept->unlinked || !kept->dirty) {
        for (auto it = kept_.begin(); it != kept_.end(); ++it) {
            if (&it->second == kept) {
                kept_.erase(it);
                break;
            }
        }
    }
}

// The file's length and, when wantBytes, its bytes, through a handle of
// its own; a shared one, beside any reader's.
int DiskFolder::ReadFileBytes(const std::string& dosName, bool wantBytes, KeptFile* kept) {
    OpenFile reader;
    reader.dosName = dosName;
    int result = EnsureOpen(&reader);
    SIPTR length = 0;
    if (result == 0) result = FileSize(&reader, &length);
    if (result == 0 && wantBytes && length > 0) {
        result = SeekTo(&reader, 0) ? ReadAll(&reader, &kept->base, length) : Fail();
    }
    if (reader.fh != nullptr && !Dos().Close(reader.fh)) Dos().FreeHandle(reader.fh);
    if (result != 0) return result;
    kept->baseKnown = wantBytes;
    kept->diskBlocks = BlocksFor(length);
    kept->data = wantBytes ? kept->base : std::vector<char>(static_cast<size_t>(length), 0);
    return 0;
}

// The kept file of dosName, made now if there is none: read from the disk
// (its length alone unless wantBytes: it is emptied at once), and taken
// over by every descriptor that reads the file through a DOS handle, whose
// handle ends so that the write-back can have the file.
int DiskFolder::ShareFile(const std::string& dosName, bool wantBytes, uint64_t* id) {
    for (auto& [number, kept] : kept_) {
        if (!kept.unlinked && SameName(kept.dosName, dosName)) {
            *id = number;
            return 0;
        }
    }
    KeptFile kept;
    kept.dosName = dosName;
    if (int failed = ReadFileBytes(dosName, wantBytes, &kept)) return failed;
    uint64_t number = nextKept_++;
    kept_.emplace(number, std::move(kept));
    for (auto& [handle, file] : files_) {
        if (file.image || file.fromImage || file.kept != 0 || !SameName(file.dosName, dosName)) continue;
        EndHandle(&file);  // a reader's handle: its end writes nothing
        if (file.fh != nullptr) Dos().FreeHandle(file.fh);
        file.fh = nullptr;
        Attach(&file, number);
    }
    *id = number;
    return 0;
}

// Blocks the kept files will take beyond what they hold on the disk now.
SIPTR DiskFolder::BlocksPending() const {
    SIPTR pending = 0;
    for (const auto& [number, kept] : kept_) {
        if (kept.unlinked) continue;
        SIPTR size = static_cast<SIPTR>(kept.data.size());
        pending += std::max<SIPTR>(0, BlocksFor(size) - kept.diskBlocks);
    }
    return pending;
}

// The most bytes kept may grow to: the disk's free blocks less what the
// other kept files will take, so that every write the mount has taken
// finds its room at the write-back. No room known: the largest file.
SIPTR DiskFolder::RoomFor(const KeptFile& kept) {
    InfoData* info = host::DosClient::NewInfo();
    bool known = info != nullptr && Dos().DiskInfo(info);
    SIPTR free = known ? info->id_NumBlocks - info->id_NumBlocksUsed : 0;
    host::DosClient::Free(info);
    if (!known) return kMaxFileBytes;
    SIPTR own = std::max<SIPTR>(0, BlocksFor(static_cast<SIPTR>(kept.data.size())) - kept.diskBlocks);
    SIPTR blocks = kept.diskBlocks + free - (BlocksPending() - own);
    return std::clamp<SIPTR>(blocks * 254, 0, kMaxFileBytes);
}

// 0 or -ENOSPC: whether the disk has a block for a new file beside what
// the kept files will take. No room known: the handler decides.
int DiskFolder::CheckRoomForNewFile() {
    InfoData* info = host::DosClient::NewInfo();
    bool known = info != nullptr && Dos().DiskInfo(info);
    SIPTR free = known ? info->id_NumBlocks - info->id_NumBlocksUsed : 0;
    host::DosClient::Free(info);
    return known && free - BlocksPending() < 1 ? -ENOSPC : 0;
}

// 0 or -ENOSPC: a growth the disk has no room for changes nothing.
int DiskFolder::ResizeKept(KeptFile* kept, SIPTR length) {
    SIPTR size = static_cast<SIPTR>(kept->data.size());
    if (length == size) return 0;
    if (BlocksFor(length) > std::max(kept->diskBlocks, BlocksFor(size)) && length > RoomFor(*kept)) {
        return -ENOSPC;
    }
    kept->data.resize(static_cast<size_t>(length), 0);
    kept->dirty = true;
    return 0;
}

// As much of the write as the disk has room for (a short count), or
// -ENOSPC when there is room for none of it; a gap before offset reads as
// zeros.
long DiskFolder::WriteKept(KeptFile* kept, const char* buffer, size_t size, SIPTR offset) {
    if (size == 0) return 0;
    SIPTR end = offset + static_cast<SIPTR>(size);
    SIPTR was = static_cast<SIPTR>(kept->data.size());
    if (end > was && BlocksFor(end) > std::max(kept->diskBlocks, BlocksFor(was))) {
        SIPTR room = RoomFor(*kept);
        if (offset >= room) return -ENOSPC;
        end = std::min(end, room);
    }
    if (end > was) kept->data.resize(static_cast<size_t>(end), 0);
    std::copy_n(buffer, end - offset, kept->data.begin() + offset);
    kept->dirty = true;
    return static_cast<long>(end - offset);
}

// Puts the kept bytes on the disk through one handle, in place, as the
// other writes here go: from the first byte that differs from what the
// disk holds, or, when the file gets shorter (the handler truncates only
// to nothing), emptied and written whole. The room was taken at each
// write. On failure the bytes stay kept and dirty, to be tried again at
// the next close, fsync or the unmount; nothing the disk held before is
// released first but by a shrinking.
int DiskFolder::WriteBack(KeptFile* kept) {
    if (!kept->dirty || kept->unlinked) return 0;
    if (kept->slot < 0) return WriteBackByName(kept);
    // As a copy where the disk has room for one; else in place.
    if (int copied = WriteBackAsCopy(kept); copied != 1) return copied;
    // Written under a spare name, chosen now so that no file made since
    // bears it, which the slot gives back at once.
    const std::vector<FolderEntry>* entries = nullptr;
    if (int failed = Listing(&entries)) return failed;
    std::string spare = SpareName(*entries);
    if (int failed = Respell(kept->slot, kept->petscii, HandlerBytes(spare))) return failed;
    pendingNames_[spare] = kept->petscii;
    kept->dosName = spare;
    int result = WriteBackByName(kept);
    int index = IndexNamed(Dos(), spare);
    int settled = index < 0 ? -EIO : SettleName(spare);
    if (settled != 0) {
        // The slot keeps the spare name, which the unmount gives back.
        kept->slot = -1;
        return result != 0 ? result : settled;
    }
    kept->slot = index;
    kept->dosName.clear();
    return result;
}

// The kept bytes of a file found by its slot, written as a new file under a
// spare name, which then takes the file's name (for a while both bear it),
// the file is deleted, and the copy moves into its slot with its kind and
// lock bit: a write cut anywhere leaves the file under its own name, its
// bytes old or new. 0, -errno, or 1 when the disk has no room for a copy
// (or the file is relative) and it is to be written in place.
int DiskFolder::WriteBackAsCopy(KeptFile* kept) {
    uint8_t type = 0;
    if (int failed = TypeAt(kept->slot, &type)) return failed;
    if ((type & kTypeKind) > kKindUsr) return 1;
    SIPTR size = static_cast<SIPTR>(kept->data.size());
    InfoData* info = host::DosClient::NewInfo();
    bool known = info != nullptr && Dos().DiskInfo(info);
    SIPTR free = known ? info->id_NumBlocks - info->id_NumBlocksUsed : 0;
    host::DosClient::Free(info);
    SIPTR own = std::max<SIPTR>(0, BlocksFor(size) - kept->diskBlocks);
    // The other kept files keep the room their writes took.
    if (!known || free - (BlocksPending() - own) < BlocksFor(size)) return 1;
    const std::vector<FolderEntry>* entries = nullptr;
    if (int failed = Listing(&entries)) return failed;
    std::string spare = SpareName(*entries);
    OpenFile writer;
    writer.dosName = spare;
    writer.fh = Dos().Open(spare, ACTION_FINDOUTPUT);
    Changed();
    int result = writer.fh != nullptr ? 0 : Fail();
    if (result == 0 && size > 0) {
        long n = WriteAll(&writer, kept->data.data(), static_cast<size_t>(size));
        if (n < 0) result = static_cast<int>(n);
        else if (n < size) result = -ENOSPC;
    }
    int ended = EndHandle(&writer);
    if (writer.fh != nullptr) Dos().FreeHandle(writer.fh);
    if (result == 0) result = ended;
    int copy = result == 0 ? IndexNamed(Dos(), spare) : -1;
    if (result == 0 && copy < 0) result = -EIO;
    if (result == 0) result = Respell(copy, HandlerBytes(spare), kept->petscii);
    if (result != 0) {
        Dos().Delete(spare);  // the copy goes; the file is as it was
        return result;
    }
    // Both bear the name now: the file is deleted under a spare one.
    FolderEntry file;
    file.index = kept->slot;
    file.petscii = kept->petscii;
    file.viaImage = true;
    if (int failed = MakeReachable(&file)) return failed;
    if (!Dos().Delete(file.dosName)) {
        int failed = Fail();
        SettleName(file.dosName);
        return failed;
    }
    pendingNames_.erase(Lower(file.dosName));
    Changed();
    kept->base = kept->data;
    kept->baseKnown = true;
    kept->diskBlocks = BlocksFor(size);
    kept->dirty = false;
    int moved = MoveEntry(copy, kept->slot, kept->petscii, "", type);
    // Not moved: the bytes are on the disk all the same, in the copy's slot.
    if (moved != 0) kept->slot = copy;
    return moved;
}

// The data of the file in the slot at index, its chain read through
// "$d64"; 0 or -errno.
int DiskFolder::SlotData(int index, std::vector<uint8_t>* data) {
    RawDisk disk;
    DiskResult read = ReadRawDisk(session_, &disk);
    if (read.ok()) read = RawFileData(session_, &disk, index, data);
    return read.ok() ? 0 : ErrnoFor(read.error);
}

// Kept bytes for a file the handler's names do not reach, read through
// "$d64" and found by the slot; *id gets their number.
int DiskFolder::KeepFromImage(const FolderEntry& entry, uint64_t* id) {
    if (entry.unreadable) return -EIO;
    if (int failed = SyncIfChanged()) return failed;
    std::vector<uint8_t> data;
    if (int failed = SlotData(entry.index, &data)) return failed;
    KeptFile kept;
    kept.slot = entry.index;
    kept.petscii = entry.petscii;
    kept.base.assign(data.begin(), data.end());
    kept.baseKnown = true;
    kept.data = kept.base;
    kept.diskBlocks = entry.blocks > 0 ? entry.blocks : BlocksFor(static_cast<SIPTR>(data.size()));
    *id = nextKept_++;
    kept_.emplace(*id, std::move(kept));
    return 0;
}

int DiskFolder::WriteBackByName(KeptFile* kept) {
    OpenFile writer;
    writer.dosName = kept->dosName;
    writer.reopenAction = ACTION_FINDUPDATE;
    int result = EnsureOpen(&writer);
    if (result != 0) return result;
    Changed();
    SIPTR onDisk = 0;
    SIPTR size = static_cast<SIPTR>(kept->data.size());
    SIPTR from = 0;
    result = FileSize(&writer, &onDisk);
    if (result == 0 && size < onDisk) {
        result = ReopenEmpty(&writer);
    } else if (result == 0 && kept->baseKnown && static_cast<SIPTR>(kept->base.size()) == onDisk) {
        from = std::mismatch(kept->base.begin(), kept->base.end(), kept->data.begin()).first - kept->base.begin();
    }
    if (result == 0 && from < size && !SeekTo(&writer, from)) result = Fail();
    while (result == 0 && from < size) {
        // A short count means the next write tells why.
        long n = WriteAll(&writer, kept->data.data() + from, static_cast<size_t>(size - from));
        if (n < 0) result = static_cast<int>(n);
        else from += n;
    }
    int ended = EndHandle(&writer);
    if (writer.fh != nullptr) Dos().FreeHandle(writer.fh);
    if (result == 0) result = ended;
    if (result != 0) {
        kept->baseKnown = false;  // the disk holds part of it now
        return result;
    }
    kept->base = kept->data;
    kept->baseKnown = true;
    kept->diskBlocks = BlocksFor(size);
    kept->dirty = false;
    return 0;
}

int DiskFolder::WriteBackAll() {
    int result = 0;
    for (auto& [number, kept] : kept_) {
        int written = WriteBack(&kept);
        if (result == 0) result = written;
    }
    return result;
}

// Runs removal (a delete of dosName) so that the descriptors that hold the
// file keep it: they go on reading and writing a copy of their own, which
// is never written back, as an unlinked file lives on for its holders.
// 0 or -errno; a removal that fails leaves everything as it was.
int DiskFolder::LetGoBefore(const std::string& dosName, const std::function<bool()>& removal) {
    // Readers through DOS handles take a copy; descriptors on kept bytes
    // have theirs.
    bool held = false;
    for (const auto& [handle, file] : files_) {
        held = held || (!file.image && !file.fromImage && file.kept == 0 && SameName(file.dosName, dosName));
    }
    uint64_t id = 0;
    if (held) {
        if (int failed = ShareFile(dosName, true, &id)) return failed;
    }
    if (!removal()) return Fail();
    KeptGone(dosName);
    return 0;
}

// The file of dosName is gone from the disk: its kept bytes stay for the
// descriptors that use them, and are never written back.
void DiskFolder::KeptGone(const std::string& dosName) {
    for (auto it = kept_.begin(); it != kept_.end();) {
        bool gone = !it->second.unlinked && SameName(it->second.dosName, dosName);
        if (gone) it->second.unlinked = true;
        if (gone && it->second.users == 0) it = kept_.erase(it);
        else ++it;
    }
}

// truncate(2) by name: through the file's kept bytes (made for the call
// if nobody has the file open for writing), written back at once.
int DiskFolder::TruncateByName(const FolderEntry& entry, SIPTR length) {
    uint64_t id = 0;
    if (int failed = ShareFile(entry.dosName, length > 0, &id)) return failed;
    OpenFile caller;
    Attach(&caller, id);
    KeptFile& kept = kept_.at(id);
    int result = ResizeKept(&kept, length);
    if (result == 0) result = WriteBack(&kept);
    Detach(&caller);
    return result;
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
    if (writing && entry.locked) return -EPERM;
    // Open already, found by its slot: this descriptor shares its bytes.
    if (uint64_t id = entry.kind == FolderEntry::kFile ? KeptIdAt(entry.index) : 0) {
        if (writing && (flags & O_TRUNC)) ResizeKept(&kept_.at(id), 0);
        OpenFile file;
        file.reopenAction = writing ? ACTION_FINDUPDATE : ACTION_FINDINPUT;
        uint64_t number = Keep(std::move(file));
        Attach(&files_.at(number), id);
        *handle = number;
        return 0;
    }
    if (entry.viaImage && !writing) return OpenFromImage(entry, handle);
    if (writing && entry.viaImage && entry.kind == FolderEntry::kFile) {
        uint64_t id = 0;
        if (int failed = KeepFromImage(entry, &id)) return failed;
        if (flags & O_TRUNC) ResizeKept(&kept_.at(id), 0);
        JoinCopies(entry, id);
        OpenFile file;
        file.reopenAction = ACTION_FINDUPDATE;
        uint64_t number = Keep(std::move(file));
        Attach(&files_.at(number), id);
        *handle = number;
        return 0;
    }
    bool image = entry.kind == FolderEntry::kSpecial && Lower(entry.dosName) == "$d64";
    // "$" and "$opt" are read-only; an exclusive open of either would make
    // a real file of that name instead of opening the one asked for.
    if (writing && entry.kind == FolderEntry::kSpecial && !image) return -EACCES;
    // The raw image shows the directory and BAM as last written back, and a
    // pending write-back would land on top of an image written through it.
    if (image) {
        if (int failed = WriteBackAll()) return failed;
        if (int failed = SyncIfChanged()) return failed;
    }
    if (entry.kind == FolderEntry::kFile) return OpenShared(entry.dosName, writing, (flags & O_TRUNC) != 0, handle);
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

// A file of the directory: a reader alone reads it through a DOS handle;
// a writer, and every descriptor beside one, through its kept bytes.
int DiskFolder::OpenShared(const std::string& dosName, bool writing, bool truncate, uint64_t* handle) {
    OpenFile file;
    file.dosName = dosName;
    if (!writing && KeptNamed(dosName) == nullptr) {
        file.fh = Dos().Open(dosName, ACTION_FINDINPUT);
        if (file.fh == nullptr) return Fail();
        *handle = Keep(std::move(file));
        return 0;
    }
    uint64_t id = 0;
    if (int failed = ShareFile(dosName, !(writing && truncate), &id)) return failed;
    // Emptying takes no room.
    if (writing && truncate) ResizeKept(&kept_.at(id), 0);
    file.reopenAction = writing ? ACTION_FINDUPDATE : ACTION_FINDINPUT;
    uint64_t number = Keep(std::move(file));
    Attach(&files_.at(number), id);
    *handle = number;
    return 0;
}

int DiskFolder::Create(const std::string& path, uint64_t* handle) {
    if (int bad = Ready()) return bad;
    std::string shown;
    if (int bad = NameInPath(path, &shown)) return bad;
    if (readOnly_) return -EROFS;
    std::string petscii;
    int ordinal = 1;
    // A "~N" names a later file of a name, which a new file cannot be.
    if (ParseFolderName(shown, &petscii, &ordinal) != 0 || ordinal > 1) return -EINVAL;
    if (int bad = CheckNewName(petscii)) return bad;
    const std::vector<FolderEntry>* entries = nullptr;
    if (int failed = Listing(&entries)) return failed;
    // The handler makes the file under its reading of the name when that
    // gives these bytes and reaches them; else under a spare name, which
    // the slot loses for its own bytes when the file is closed.
    bool spare = !HandlerReachesAmong(*entries, petscii, -1, -1);
    std::string dosName = spare ? SpareName(*entries) : HandlerReading(petscii);
    // The new file's block must not be one that writes already taken by
    // open files will need at their close.
    if (int full = CheckRoomForNewFile()) return full;
    // The file is made empty on the disk at once, so that it is listed and
    // its name taken; what is written to it is kept until a close.
    FileHandle* fh = Dos().Open(dosName, ACTION_FINDOUTPUT);
    Changed();
    if (fh == nullptr) return Fail();
    if (spare) pendingNames_[dosName] = petscii;
    if (!Dos().Close(fh)) {
        int failed = Fail();
        Dos().FreeHandle(fh);
        return failed;
    }
    // A name ending in .seq or .usr makes a file of that kind, as put
    // makes it; the handler makes every new file a PRG.
    uint8_t kind = KindOfNewName(shown);
    if (kind != kKindPrg) {
        if (int failed = GiveType(dosName, kind)) return failed;
    }
    if (int failed = TakeBackSlot(petscii, dosName)) return failed;
    // Bytes kept of an earlier file of that name are not the new file's.
    KeptGone(dosName);
    int opened = OpenShared(dosName, true, true, handle);
    if (!spare) return opened;
    if (opened != 0) {
        SettleName(dosName);
        return opened;
    }
    return SettleKept(dosName, *handle);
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
    if (const KeptFile* kept = KeptOf(*file)) {
        if (offset < 0 || static_cast<size_t>(offset) >= kept->data.size()) return 0;
        size_t n = std::min(size, kept->data.size() - static_cast<size_t>(offset));
        std::copy_n(kept->data.begin() + offset, n, buffer);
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
    if (KeptFile* kept = KeptOf(*file)) return WriteKept(kept, buffer, size, static_cast<SIPTR>(offset));
    if (int failed = EnsureOpen(file)) return failed;
    Changed();
    if (!SeekTo(file, static_cast<SIPTR>(offset))) {
        // Past the end of the image.
        if (Dos().LastError() == ERROR_SEEK_ERROR) return -EFBIG;
        return Fail();
    }
    long written = WriteAll(file, buffer, size);
    if (written > 0 && file->image) file->wroteImage = true;
    return written;
}

int DiskFolder::Truncate(const std::string& path, off_t length, const uint64_t* handle) {
    if (int bad = Ready()) return bad;
    if (readOnly_) return -EROFS;
    if (length < 0) return -EINVAL;
    if (handle != nullptr) {
        OpenFile* file = File(*handle);
        if (file == nullptr) return -EBADF;
        // ftruncate of a file open for writing: its kept bytes, written
        // back at its close, as its writes are.
        if (KeptFile* kept = KeptOf(*file)) {
            if (length > kMaxFileBytes) return -EFBIG;
            return ResizeKept(kept, static_cast<SIPTR>(length));
        }
    }
    if (path.empty()) return -ESTALE;
    FolderEntry entry;
    if (int failed = Lookup(path, &entry)) return failed;
    if (entry.kind == FolderEntry::kRoot) return -EISDIR;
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
    if (KeptFile* kept = KeptFor(entry); kept != nullptr && kept->slot >= 0) {
        int resized = ResizeKept(kept, static_cast<SIPTR>(length));
        return resized != 0 ? resized : WriteBack(kept);
    }
    if (entry.viaImage) {
        // Through kept bytes made for the call, written back as any are.
        uint64_t id = 0;
        if (int failed = KeepFromImage(entry, &id)) return failed;
        OpenFile caller;
        Attach(&caller, id);
        KeptFile& kept = kept_.at(id);
        int result = ResizeKept(&kept, static_cast<SIPTR>(length));
        if (result == 0) result = WriteBack(&kept);
        Detach(&caller);
        if (result == 0) TruncateCopies(entry, static_cast<size_t>(length));
        return result;
    }
    return TruncateByName(entry, static_cast<SIPTR>(length));
}

int DiskFolder::Unlink(const std::string& path) {
    if (int bad = Ready()) return bad;
    if (readOnly_) return -EROFS;
    FolderEntry entry;
    if (int failed = Lookup(path, &entry)) return failed;
    if (entry.kind == FolderEntry::kRoot) return -EISDIR;
    if (entry.locked) return -EPERM;
    // Deleting by name would take the earlier file of that name: the file
    // is deleted under a spare name.
    if (entry.kind == FolderEntry::kFile && entry.viaImage) {
        if (int failed = MakeReachable(&entry)) return failed;
    }
    // The name goes at once; programs that hold the file open keep it.
    auto remove = [&]() { return Dos().Delete(entry.dosName); };
    int result = entry.kind == FolderEntry::kFile ? LetGoBefore(entry.dosName, remove) : (remove() ? 0 : Fail());
    if (result == 0 && entry.kind == FolderEntry::kFile) {
        pendingNames_.erase(Lower(entry.dosName));
        KeptGoneAt(entry.index);
    }
    // A file that stays takes its own name back from the spare one.
    if (result != 0 && entry.kind == FolderEntry::kFile) SettleName(entry.dosName);
    // Deleting "$opt" is refused, but compacts the directory on the way.
    Changed();
    return result;
}

int DiskFolder::Rename(const std::string& from, const std::string& to, unsigned flags) {
    if (int bad = Ready()) return bad;
    if ((flags & ~unsigned(RENAME_NOREPLACE)) != 0) return -EINVAL;
    if (readOnly_) return -EROFS;
    FolderEntry source;
    if (int failed = Lookup(from, &source)) return failed;
    if (source.kind == FolderEntry::kRoot) return -EBUSY;
    if (source.kind == FolderEntry::kSpecial) return -EACCES;
    std::string shown;
    if (int bad = NameInPath(to, &shown)) return bad;
    std::string name;
    int ordinal = 1;
    if (ParseFolderName(shown, &name, &ordinal) != 0) return -EINVAL;
    if (int bad = CheckNewName(name)) return bad;
    const std::vector<FolderEntry>* entries = nullptr;
    if (int failed = Listing(&entries)) return failed;
    const FolderEntry* found = Find(*entries, name, ordinal);
    // A "~N" names a later file of a name, which no other file can become.
    if (found == nullptr && ordinal > 1) return -EINVAL;
    FolderEntry target;
    if (found != nullptr) target = *found;
    bool replacing = found != nullptr && target.index != source.index;
    if (!replacing && name == source.petscii) return 0;
    // A file under a spare name takes its own when it is closed.
    if (Pending(source.dosName) || KeptIdAt(source.index) != 0) return -EBUSY;
    // The handler renames when both names are its own; else the slot's
    // name field is written through "$d64", which the handles and kept
    // bytes of an open file, held by its old name, would not follow.
    bool handlerRenames = !source.viaImage &&
                          HandlerReachesAmong(*entries, name, source.index, replacing ? target.index : -1);
    if (!handlerRenames && !source.viaImage && HeldByHandle(source.dosName)) return -EBUSY;
    uint8_t keptType = 0;
    if (replacing) {
        if (flags & RENAME_NOREPLACE) return -EEXIST;
        // Replacing a file unlinks it.
        if (target.locked) return -EPERM;
        // A file replaced through a rename (how editors and sed -i save)
        // keeps its kind and lock bit, which the type byte holds.
        if (int failed = TypeAt(target.index, &keptType)) return failed;
    }
    // What is written to the file goes with it, on the disk.
    if (KeptFile* kept = source.viaImage ? nullptr : KeptNamed(source.dosName)) {
        if (int failed = WriteBack(kept)) return failed;
    }
    bool renamedFirst = false;
    // The kept bytes of the replaced file, found before its name changes
    // below: they stay with its holders and are never the new file's.
    uint64_t replacedKept = 0;
    if (replacing) {
        if (const KeptFile* held = KeptFor(target)) {
            for (const auto& [number, kept] : kept_) replacedKept = &kept == held ? number : replacedKept;
        }
    }
    if (replacing) {
        // The file that is replaced goes first. Make sure the rename will
        // be allowed (nobody holds the old name exclusively) before that.
        if (!source.viaImage) {
            BPTR lock = Dos().Lock(source.dosName, SHARED_LOCK);
            if (lock == 0) return Fail();
            Dos().UnLock(lock);
        }
        if (!handlerRenames) {
            // The file takes the name through "$d64" before the replaced
            // one goes, so that no moment leaves the name out of the
            // directory: for a while both bear it, and the replaced one is
            // deleted under a spare name.
            if (int failed = Respell(source.index, source.petscii, name)) return failed;
            renamedFirst = true;
            target.viaImage = true;
        }
        // This may restart the handler: the client is asked for anew below.
        if (int failed = MakeReachable(&target)) return failed;
        // Programs that hold the replaced file open keep it, unlinked.
        int deleted = LetGoBefore(target.dosName, [&]() { return Dos().Delete(target.dosName); });
        Changed();
        if (deleted != 0) {
            // It stays, and takes its own name back from the spare one.
            SettleName(target.dosName);
            return deleted;
        }
        pendingNames_.erase(Lower(target.dosName));
        KeptGoneAt(target.index);
        auto replaced = kept_.find(replacedKept);
        if (replaced != kept_.end()) {
            replaced->second.unlinked = true;
            if (replaced->second.users == 0) kept_.erase(replaced);
        }
    }
    std::string expected = renamedFirst ? name : source.petscii;
    if (handlerRenames) {
        // In the same write-back as the delete, so that the disk never
        // holds the one without the other.
        std::string newName = HandlerReading(name);
        bool renamed = Dos().Rename(source.dosName, newName);
        Changed();
        if (!renamed) return Fail();
        for (auto& [number, file] : files_) {
            if (SameName(file.dosName, source.dosName)) file.dosName = newName;
        }
        for (auto& [number, kept] : kept_) {
            if (!kept.unlinked && SameName(kept.dosName, source.dosName)) kept.dosName = newName;
        }
        expected = name;
        if (!replacing) {
            renamedAway_[source.petscii] = {source.index, name};
            return 0;
        }
    }
    // The renamed file takes the replaced one's slot, so that the directory
    // keeps its order (a LOAD"*",8 loads the same first file).
    int moved = MoveEntry(source.index, replacing ? target.index : -1, expected,
                          handlerRenames || renamedFirst ? "" : name, keptType);
    if (moved == 0 && !replacing) renamedAway_[source.petscii] = {source.index, name};
    return moved;
}

int DiskFolder::SetWritable(const std::string& path, bool writable) {
    if (int bad = Ready()) return bad;
    FolderEntry entry;
    if (int failed = Lookup(path, &entry)) return failed;
    // The root and the special files keep no bit.
    if (entry.kind != FolderEntry::kFile) return 0;
    if (entry.locked == !writable) return 0;
    if (readOnly_) return -EROFS;
    uint8_t type = 0;
    if (int failed = TypeAt(entry.index, &type)) return failed;
    type = static_cast<uint8_t>(writable ? type & ~kTypeLocked : type | kTypeLocked);
    // Through "$d64" with no handle open, as the lock command sets it.
    return GiveTypeAt(entry.index, type);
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
        // Room the kept bytes of open files will take is no longer free.
        SIPTR free = static_cast<SIPTR>(unused) - BlocksPending();
        space->freeBlocks = static_cast<unsigned long>(std::max<SIPTR>(free, 0));
        space->nameMax = kMaxDiskName;
    }
    host::DosClient::Free(info);
    return result;
}

int DiskFolder::Flush(uint64_t handle) {
    if (int bad = Ready()) return bad;
    OpenFile* file = File(handle);
    if (file == nullptr) return -EBADF;
    if (KeptFile* kept = KeptOf(*file)) return WriteBack(kept);
    if (int failed = EndHandle(file)) return failed;
    if (file->wroteImage) {
        // The handler does not read back what was written under it: a new
        // one reads the new disk, and what the kept files know of the disk
        // is to be read again.
        file->wroteImage = false;
        for (auto& [number, kept] : kept_) kept.baseKnown = false;
        return Sync();
    }
    return 0;
}

int DiskFolder::Release(uint64_t handle) {
    OpenFile* file = File(handle);
    if (file == nullptr) return -EBADF;
    int result = Flush(handle);
    if (file->fh != nullptr) Dos().FreeHandle(file->fh);
    Detach(file);
    std::string dosName = file->dosName;
    files_.erase(handle);
    // The last descriptor of a file under a spare name gives it its own,
    // once what was written to it is on the disk.
    if (result == 0 && Pending(dosName) && !HeldByHandle(dosName) && KeptNamed(dosName) == nullptr) {
        result = SettleName(dosName);
    }
    return result;
}

int DiskFolder::Fsync(uint64_t handle) {
    if (int bad = Ready()) return bad;
    OpenFile* file = File(handle);
    if (file == nullptr) return -EBADF;
    if (KeptFile* kept = KeptOf(*file)) {
        if (int failed = WriteBack(kept)) return failed;
    }
    return Sync();
}

int DiskFolder::StatOpen(uint64_t handle, FolderEntry* entry) {
    OpenFile* file = File(handle);
    if (file == nullptr) return -EBADF;
    if (file->fromImage && !file->petscii.empty()) {
        // A reader's copy of a file read through "$d64".
        *entry = FolderEntry{};
        entry->shown = ExactName(file->petscii);
        entry->size = static_cast<LONG>(file->data.size());
        entry->blocks = static_cast<LONG>(BlocksFor(entry->size));
        return 0;
    }
    const KeptFile* kept = KeptOf(*file);
    if (kept == nullptr) return -ESTALE;
    *entry = FolderEntry{};
    entry->shown = KeptShown(*kept);
    entry->dosName = kept->dosName;
    entry->size = static_cast<LONG>(kept->data.size());
    entry->blocks = static_cast<LONG>(BlocksFor(entry->size));
    return 0;
}

int DiskFolder::Finish() {
    int result = 0;
    if (Ready() == 0) {
        for (auto& [number, kept] : kept_) {
            int written = WriteBack(&kept);
            if (written != 0) unwritten_.push_back(KeptShown(kept));
            if (result == 0) result = written;
        }
    } else {
        for (const auto& [number, kept] : kept_) {
            if (kept.dirty && !kept.unlinked) unwritten_.push_back(KeptShown(kept));
        }
        if (!unwritten_.empty()) result = -EIO;
    }
    int ended = CloseAll();
    // Files still under a spare name take their own.
    std::vector<std::string> spares;
    for (const auto& [spare, petscii] : pendingNames_) spares.push_back(spare);
    for (const std::string& spare : spares) {
        int settled = session_.Running() ? SettleName(spare) : -EIO;
        if (settled != 0) misnamed_.push_back({ShownFor(spare), spare});
        if (ended == 0) ended = settled;
    }
    return result != 0 ? result : ended;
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
