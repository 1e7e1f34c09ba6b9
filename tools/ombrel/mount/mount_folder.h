// The disk as a Linux folder: every folder operation (list, stat, open,
// read, write, truncate, unlink, rename, statfs, close, fsync) done by DOS
// packets through the session's handler. Kept apart from FUSE itself so the
// rules stay plain: each call answers 0 (or a count) or -errno, with DOS
// errors turned into errno values by the one table in host/dos_errors.h.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform/dos.h"
#include "disk/disk_model.h"
#include "disk/raw_disk.h"
#include "disk/session.h"

namespace cli {

// What the folder shows for one name.
struct FolderEntry {
    enum Kind { kRoot, kFile, kSpecial };
    Kind kind = kFile;
    // The name in the folder: the exact form of the name's bytes, with
    // "~N" after it for the Nth file of the very same bytes.
    std::string shown;
    std::string petscii;  // the name's bytes on the disk
    int ordinal = 1;
    std::string dosName;  // the handler's reading of them, which it is asked for
    LONG size = 0;
    LONG blocks = 0;      // 0 when the handler does not say (special files)
    int index = -1;       // the directory slot of a file
    // The handler's name does not reach the file (an earlier file reads the
    // same to it, or the name is a special file's): it is read through
    // "$d64" and changed under a spare name the slot is given for a while.
    bool viaImage = false;
    bool locked = false;  // the lock bit: shown read-only, not written or unlinked
    // A file the handler's walk passes over (a block of it cannot be read,
    // its chain is damaged): listed from the disk model with the size its
    // block count gives, read through "$d64" where it can be, else EIO.
    bool unreadable = false;
};

struct FolderSpace {
    unsigned long blockSize = 0;
    unsigned long blocks = 0;
    unsigned long freeBlocks = 0;
    unsigned long nameMax = 0;
};

// The bytes a folder name stands for: the exact form (local/exact_name.h),
// "~N" picking the Nth file of those bytes; 0 or -EINVAL.
int ParseFolderName(const std::string& shown, std::string* petscii, int* ordinal);

// 0 or -errno: whether petscii can become the name of a new or renamed
// file: 1 to 16 bytes (-EINVAL, -ENAMETOOLONG), and none the handler
// reads as a special file's (-EPERM).
int CheckNewName(const std::string& petscii);

class DiskFolder {
public:
    DiskFolder(Session& session, bool readOnly);
    ~DiskFolder();
    DiskFolder(const DiskFolder&) = delete;
    DiskFolder& operator=(const DiskFolder&) = delete;

    // Paths are as FUSE gives them: "/" or "/NAME".
    int Stat(const std::string& path, FolderEntry* entry);
    // The names to list, in directory order, each once.
    int List(std::vector<std::string>* names);

    // open(2) flags; *handle gets the open file's number.
    int Open(const std::string& path, int flags, uint64_t* handle);
    int Create(const std::string& path, uint64_t* handle);
    // Counts or -errno.
    long Read(uint64_t handle, char* buffer, size_t size, off_t offset);
    long Write(uint64_t handle, const char* buffer, size_t size, off_t offset);
    // handle may be NULL (a truncate by path).
    int Truncate(const std::string& path, off_t length, const uint64_t* handle);
    int Unlink(const std::string& path);
    // flags: 0 or RENAME_NOREPLACE; RENAME_EXCHANGE cannot be built.
    int Rename(const std::string& from, const std::string& to, unsigned flags);
    int StatFs(FolderSpace* space);
    // chmod: the owner's write permission mirrors the locked bit, so
    // taking it away locks the file and giving it unlocks; other bits, and
    // entries with no bit of their own here, change nothing.
    int SetWritable(const std::string& path, bool writable);

    // The open file as fstat sees it, by its descriptor alone (a file
    // deleted while open has no path any more).
    int StatOpen(uint64_t handle, FolderEntry* entry);

    // A close: what was written to the file goes to the disk now, through
    // one handle, and the error of that comes back to close(2). A file read
    // through a DOS handle has it ended (ACTION_END), so the directory entry
    // is brought up to date; it is opened again if it is used after this.
    int Flush(uint64_t handle);
    int Release(uint64_t handle);
    // fsync: the file's kept bytes go to the disk, then as Sync.
    int Fsync(uint64_t handle);
    // Writes every pending change to the image now: all DOS handles end and
    // the handler is restarted, whose shutdown writes directory and BAM.
    int Sync();
    // Ends every DOS handle.
    int CloseAll();
    // At unmount: writes what is kept of every file, then ends every DOS
    // handle; 0 or the first error. Unwritten() names the files whose
    // changes could not be written.
    int Finish();
    const std::vector<std::string>& Unwritten() const { return unwritten_; }
    // Files left under a spare name, their own not given back: each the
    // exact form of its own name, then the spare name it is under.
    const std::vector<std::pair<std::string, std::string>>& Misnamed() const { return misnamed_; }

private:
    struct OpenFile {
        std::string dosName;
        LONG reopenAction = ACTION_FINDINPUT;  // never FINDOUTPUT: no truncation
        FileHandle* fh = nullptr;              // NULL while ended by a flush
        SIPTR pos = 0;                         // the handler's position in it
        bool image = false;                    // "$d64"
        bool wroteImage = false;
        bool fromImage = false;                // a viaImage file: its data below, no handle
        std::vector<char> data;
        bool incomplete = false;               // reads past data fail (EIO)
        int slot = -1;                         // fromImage: the file's slot and name bytes
        std::string petscii;
        uint64_t kept = 0;                     // the KeptFile read and written, 0: none
    };

    // A file open for writing, and every descriptor of it while it is: the
    // handler lets one writer and no reader beside it hold a file, so the
    // mount holds the whole file (a disk holds no more than 168 KB) for all
    // of them, and writes it to the disk through one handle at a close or
    // fsync. Readers see each write at once, as on any Linux file system.
    struct KeptFile {
        std::string dosName;      // the file's name on the disk
        std::vector<char> data;   // its bytes as the descriptors see them
        std::vector<char> base;   // the bytes on the disk, when baseKnown
        bool baseKnown = false;
        SIPTR diskBlocks = 1;     // blocks the file holds on the disk
        bool dirty = false;       // data is not on the disk yet
        bool unlinked = false;    // the name is gone: nothing is written back
        int users = 0;            // descriptors that read and write it
        // A file the handler's names do not reach: found by its slot, which
        // holds the file's own bytes (petscii) but for the moment of a
        // write-back, when it is given a spare name (then dosName) to be
        // written under. -1: the file is found by dosName.
        int slot = -1;
        std::string petscii;
    };

    host::DosClient& Dos() { return session_.Dos(); }
    int Ready();
    int Fail();  // -errno of the last packet's error
    void Changed();
    int Listing(const std::vector<FolderEntry>** entries);
    void AddUnlisted(const std::vector<RawEntry>& raw, std::vector<FolderEntry>* entries);
    int ModelRead(DiskModel* model);
    const FolderEntry* Find(const std::vector<FolderEntry>& entries, const std::string& petscii,
                            int ordinal) const;
    bool HandlerReachesAmong(const std::vector<FolderEntry>& entries, const std::string& petscii,
                             int besides, int alsoBesides) const;
    std::string SpareName(const std::vector<FolderEntry>& entries) const;
    std::string ShownFor(const std::string& dosName) const;
    int Respell(int index, const std::string& expected, const std::string& petscii);
    int MakeReachable(FolderEntry* entry);
    int SettleName(const std::string& dosName);
    bool Pending(const std::string& dosName) const;
    bool HeldByHandle(const std::string& dosName) const;
    int MoveEntry(int from, int into, const std::string& expected, const std::string& petscii, uint8_t keptType);
    int PatchDirectory(const std::function<int(const RawDisk&)>& patch);
    int SlotData(int index, std::vector<uint8_t>* data);
    int WriteTwoSlots(const RawDisk& disk, SIPTR firstAt, const std::vector<uint8_t>& first, SIPTR secondAt,
                      const std::vector<uint8_t>& second);
    int TakeBackSlot(const std::string& petscii, const std::string& dosName);
    int Lookup(const std::string& path, FolderEntry* entry);
    OpenFile* File(uint64_t handle);
    int EnsureOpen(OpenFile* file);
    int EndHandle(OpenFile* file);
    bool SeekTo(OpenFile* file, SIPTR offset);
    int FileSize(OpenFile* file, SIPTR* size);
    long WriteAll(OpenFile* file, const char* data, size_t size);
    int ReadAll(OpenFile* file, std::vector<char>* data, SIPTR length);
    int ReopenEmpty(OpenFile* file);
    KeptFile* KeptNamed(const std::string& dosName);
    KeptFile* KeptOf(const OpenFile& file);
    uint64_t KeptIdAt(int index) const;
    KeptFile* KeptFor(const FolderEntry& entry);
    void KeptGoneAt(int index);
    std::string KeptShown(const KeptFile& kept) const;
    int SettleKept(const std::string& spare, uint64_t handle);
    int WriteBackByName(KeptFile* kept);
    int WriteBackAsCopy(KeptFile* kept);
    int KeepFromImage(const FolderEntry& entry, uint64_t* id);
    int ShareFile(const std::string& dosName, bool wantBytes, uint64_t* id);
    int OpenShared(const std::string& dosName, bool writing, bool truncate, uint64_t* handle);
    void Attach(OpenFile* file, uint64_t id);
    void Detach(OpenFile* file);
    int ReadFileBytes(const std::string& dosName, bool wantBytes, KeptFile* kept);
    SIPTR RoomFor(const KeptFile& kept);
    int CheckRoomForNewFile();
    SIPTR BlocksPending() const;
    int ResizeKept(KeptFile* kept, SIPTR length);
    long WriteKept(KeptFile* kept, const char* buffer, size_t size, SIPTR offset);
    int WriteBack(KeptFile* kept);
    int WriteBackAll();
    void KeptGone(const std::string& dosName);
    int LetGoBefore(const std::string& dosName, const std::function<bool()>& removal);
    int TruncateByName(const FolderEntry& entry, SIPTR length);
    int SyncIfChanged();
    // Ends every DOS handle, restarts the handler (which writes everything
    // back), runs between (if any) on the fresh one and opens the files
    // again; 0 or -errno.
    int Restarted(const std::function<int()>& between);
    int TypeAt(int index, uint8_t* type);
    int GiveType(const std::string& dosName, uint8_t kept);
    int GiveTypeAt(int index, uint8_t kept);
    int OpenFromImage(const FolderEntry& entry, uint64_t* handle);
    void JoinCopies(const FolderEntry& entry, uint64_t id);
    void TruncateCopies(const FolderEntry& entry, size_t length);
    uint64_t Keep(OpenFile file);

    Session& session_;
    bool readOnly_;
    bool changed_ = false;
    std::vector<FolderEntry> listing_;
    bool listingValid_ = false;
    std::map<uint64_t, OpenFile> files_;
    uint64_t nextHandle_ = 1;
    std::map<uint64_t, KeptFile> kept_;     // by number, as OpenFile::kept names them
    uint64_t nextKept_ = 1;
    std::vector<std::string> unwritten_;    // files whose changes the disk did not take
    std::vector<std::pair<std::string, std::string>> misnamed_;  // as Misnamed()
    // Files made or written under a spare name because the handler cannot
    // reach their own: the spare name (lower case) and the bytes the slot
    // takes back once no descriptor holds the file.
    std::map<std::string, std::string> pendingNames_;
    // Files renamed away from a name (as editors keep a backup), by the
    // bytes of the name they left: the slot and the bytes it took. A new
    // file of that name takes the slot back (TakeBackSlot).
    struct RenamedAway {
        int slot = -1;
        std::string petscii;
    };
    std::map<std::string, RenamedAway> renamedAway_;
};

}  // namespace cli
