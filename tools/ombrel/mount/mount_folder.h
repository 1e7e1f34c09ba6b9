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
#include <vector>

#include "platform/dos.h"
#include "disk/disk_model.h"
#include "disk/session.h"

namespace cli {

// What the folder shows for one name.
struct FolderEntry {
    enum Kind { kRoot, kFile, kSpecial };
    Kind kind = kFile;
    std::string shown;    // the name in the folder
    std::string dosName;  // the name the handler is asked for
    LONG size = 0;
    LONG blocks = 0;      // 0 when the handler does not say (special files)
    int index = -1;       // the directory slot of a file
    // A later file with the name of an earlier one, shown as NAME~2: no
    // name reaches it, so it is read through "$d64" and cannot be changed.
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

// Folder names for DOS names and back: the folder's names are in the
// locale's character set, the handler's in ISO 8859-1; DosNameFor gives ""
// for a name that cannot be converted. "." and ".." cannot stand in a
// folder; they are shown with a '~' in front, a character no disk name can
// hold (the disk's character set gives none back), so the forms never meet
// a real name. The empty name and names with '/' are never shown.
std::string ShownName(const std::string& dosName);
std::string DosNameFor(const std::string& shown);
bool Showable(const std::string& dosName);

// 0 or -errno: whether shown can become the name of a new or renamed file:
// at most 16 characters, no ':' (the handler would take what follows it),
// and one that the disk's character set gives back unchanged, so that the
// file can be found by the name it was made with.
int CheckNewName(const std::string& shown);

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
    };

    host::DosClient& Dos() { return session_.Dos(); }
    int Ready();
    int Fail();  // -errno of the last packet's error
    void Changed();
    int Listing(const std::vector<FolderEntry>** entries);
    void MarkLocked(std::vector<FolderEntry>* entries);
    void AddUnlisted(std::vector<FolderEntry>* entries);
    int ModelRead(DiskModel* model);
    const FolderEntry* Find(const std::vector<FolderEntry>& entries, const std::string& shown) const;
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
    int ShareFile(const std::string& dosName, bool wantBytes, uint64_t* id);
    int OpenShared(const std::string& dosName, bool writing, bool truncate, uint64_t* handle);
    void Attach(OpenFile* file, uint64_t id);
    void Detach(OpenFile* file);
    int ReadFileBytes(const std::string& dosName, bool wantBytes, KeptFile* kept);
    SIPTR RoomFor(const KeptFile& kept);
    SIPTR BlocksPending() const;
    int ResizeKept(KeptFile* kept, SIPTR length);
    long WriteKept(KeptFile* kept, const char* buffer, size_t size, SIPTR offset);
    int WriteBack(KeptFile* kept);
    int WriteBackAll();
    int LetGoBefore(const std::string& dosName, const std::function<bool()>& removal);
    int TruncateByName(const FolderEntry& entry, SIPTR length);
    int SyncIfChanged();
    // Ends every DOS handle, restarts the handler (which writes everything
    // back), runs between (if any) on the fresh one and opens the files
    // again; 0 or -errno.
    int Restarted(const std::function<int()>& between);
    int TypeOf(const std::string& dosName, uint8_t* type);
    int GiveType(const std::string& dosName, uint8_t kept);
    bool SharedName(const FolderEntry& entry);
    int OpenFromImage(const FolderEntry& entry, uint64_t* handle);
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
};

}  // namespace cli
