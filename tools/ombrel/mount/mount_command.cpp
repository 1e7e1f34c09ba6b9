#include "mount/mount_command.h"

#include <fcntl.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "commands/commands.h"
#include "host/dos_list.h"
#include "local/host_files.h"
#include "mount/mount_folder.h"
#include "disk/session.h"

#if OMBREL_HAVE_FUSE
#define FUSE_USE_VERSION 31
#include <fuse.h>
#endif

namespace cli {

namespace {

const char* const kCommand = "mount";

void PrintMountHelp() {
    std::printf(
        "Usage: ombrel mount IMAGE DIR [-f] [--read-only] [--on-error=CHOICE]\n"
        "                              [--no-requesters]\n"
        "Shows the disk in IMAGE as the folder DIR (FUSE). Every operation in the\n"
        "folder goes to the handler as DOS packets; the files are the disk's\n"
        "files. \"$\", \"$d64\" and \"$opt\" are reached by name but not listed.\n"
        "There are no subfolders and names have at most 16 characters. Names are\n"
        "in their exact form, as ls shows them (ombrel --help: #xx for bytes with\n"
        "no character of their own, ~ for 0xFF), and each name listed reaches\n"
        "its own file, even one the handler reads as an earlier file's name; a\n"
        "later file with the very bytes of an earlier one's name is NAME~2. A\n"
        "name typed matches the file of those bytes, else one that differs only\n"
        "in case (creating game opens Game). A file whose name the handler\n"
        "cannot make or reach is written under a spare name (ombrel-tmp-N) while\n"
        "open and takes its own at its close. chown, touch and chmod succeed and\n"
        "change nothing (the disk keeps no modes, owners or dates), but for the\n"
        "owner's write permission: it is the locked bit, so chmod a-w locks a\n"
        "file and chmod u+w unlocks it, as lock and unlock do. A file replaced\n"
        "by a rename (as editors and sed -i save) keeps its type and its slot in\n"
        "the directory. Locked files (shown with '<' in \"$\") are read-only\n"
        "(0444): writing, truncating, deleting or replacing one is refused with\n"
        "EPERM.\n"
        "Programs share files as on Linux: a reader sees each write, truncation\n"
        "or deletion at once. A file open for writing is kept in memory and\n"
        "written to the disk at its close or fsync (whose error it is); a write\n"
        "the disk has no room for fails at once (ENOSPC). A SIGKILL of the mount\n"
        "loses what was written to files still open since their last close or\n"
        "fsync, and may lose what was closed in the second before it (directory\n"
        "and BAM go back one second after the last change). rsync needs\n"
        "--inplace: rsync -a --inplace SRC/ DIR/ (its temporary names are too\n"
        "long for names of more than 8 characters).\n"
        "\n"
        "  -f                 stay in the foreground; Ctrl-C unmounts\n"
        "  --read-only        mount the disk write-protected\n"
        "  --on-error=CHOICE  answer read errors as in the other commands (in the\n"
        "                     background without it: Abort All)\n"
        "  --no-requesters    ask the handler not to raise read-error questions\n"
        "\n"
        "Unmount with `umount DIR` or `fusermount3 -u DIR`: the handler then\n"
        "writes the directory and BAM back before ombrel ends. fsync writes\n"
        "them at once.\n");
}

std::string RealPath(const std::string& path, std::string* error) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        *error = std::strerror(errno);
        return "";
    }
    return resolved;
}

// Where a background mount tells the waiting parent how its start went.
class StartReport {
public:
    explicit StartReport(int fd) : fd_(fd) {}
    void Send(Status status) {
        if (fd_ < 0) return;
        unsigned char byte = static_cast<unsigned char>(status);
        ssize_t ignored = ::write(fd_, &byte, 1);
        (void)ignored;
        ::close(fd_);
        fd_ = -1;
    }
private:
    int fd_;
};

#if OMBREL_HAVE_FUSE

DiskFolder* Folder() { return static_cast<DiskFolder*>(fuse_get_context()->private_data); }

time_t mountTime = 0;
bool mountReadOnly = false;

// The file's number in the folder: its directory slot, the same whatever
// letter case the name is looked up in, so that a program that copies
// into the folder can tell "A" and "a" are one file here.
ino_t InodeOf(const FolderEntry& entry) {
    if (entry.kind == FolderEntry::kSpecial) {
        if (strcasecmp(entry.dosName.c_str(), "$d64") == 0) return 0x10001;
        if (strcasecmp(entry.dosName.c_str(), "$opt") == 0) return 0x10002;
        return 0x10000;
    }
    if (entry.index >= 0) return static_cast<ino_t>(entry.index) + 2;
    return 0x20000 + (std::hash<std::string>{}(entry.shown) & 0xFFFFFF);
}

void FillStat(const FolderEntry& entry, struct stat* st) {
    std::memset(st, 0, sizeof *st);
    st->st_uid = ::getuid();
    st->st_gid = ::getgid();
    // The disk keeps no dates.
    st->st_atime = st->st_mtime = st->st_ctime = mountTime;
    mode_t write = mountReadOnly ? 0 : 0200;
    if (entry.kind == FolderEntry::kRoot) {
        st->st_ino = 1;
        st->st_mode = S_IFDIR | 0555 | write;
        st->st_nlink = 2;
        return;
    }
    bool image = entry.kind == FolderEntry::kSpecial && strcasecmp(entry.dosName.c_str(), "$d64") == 0;
    bool writable = (entry.kind == FolderEntry::kFile && !entry.unreadable && !entry.locked) || image;
    st->st_mode = S_IFREG | 0444 | (writable ? write : 0);
    st->st_nlink = 1;
    st->st_ino = InodeOf(entry);
    st->st_size = entry.size;
    st->st_blocks = (static_cast<off_t>(entry.blocks) * 256 + 511) / 512;
}

// A file deleted while a program holds it open has no name any more, and
// the calls through its descriptor come without one: the file is gone
// from the disk, as a read through that descriptor tells.
constexpr int kNoName = -ESTALE;

int OpGetattr(const char* path, struct stat* st, fuse_file_info* fi) {
    FolderEntry entry;
    // fstat of a file deleted while open: what its holder still has.
    int result = path != nullptr ? Folder()->Stat(path, &entry)
                 : fi != nullptr ? Folder()->StatOpen(fi->fh, &entry) : kNoName;
    if (result == 0) FillStat(entry, st);
    return result;
}

int OpReaddir(const char* path, void* buffer, fuse_fill_dir_t fill, off_t, fuse_file_info*,
              fuse_readdir_flags) {
    if (std::strcmp(path, "/") != 0) return -ENOTDIR;
    std::vector<std::string> names;
    if (int failed = Folder()->List(&names)) return failed;
    fill(buffer, ".", nullptr, 0, fuse_fill_dir_flags(0));
    fill(buffer, "..", nullptr, 0, fuse_fill_dir_flags(0));
    for (const std::string& name : names) {
        if (fill(buffer, name.c_str(), nullptr, 0, fuse_fill_dir_flags(0)) != 0) break;
    }
    return 0;
}

int OpOpen(const char* path, fuse_file_info* fi) {
    uint64_t handle = 0;
    int result = Folder()->Open(path, fi->flags, &handle);
    if (result == 0) fi->fh = handle;
    return result;
}

int OpCreate(const char* path, mode_t, fuse_file_info* fi) {
    uint64_t handle = 0;
    int result = Folder()->Create(path, &handle);
    if (result == 0) fi->fh = handle;
    return result;
}

int OpRead(const char*, char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return static_cast<int>(Folder()->Read(fi->fh, buffer, size, offset));
}

int OpWrite(const char*, const char* buffer, size_t size, off_t offset, fuse_file_info* fi) {
    return static_cast<int>(Folder()->Write(fi->fh, buffer, size, offset));
}

int OpTruncate(const char* path, off_t length, fuse_file_info* fi) {
    if (path == nullptr && fi == nullptr) return kNoName;
    return Folder()->Truncate(path != nullptr ? path : "", length, fi != nullptr ? &fi->fh : nullptr);
}

int OpUnlink(const char* path) { return Folder()->Unlink(path); }

int OpRename(const char* from, const char* to, unsigned int flags) {
    return Folder()->Rename(from, to, flags);
}

// The volume is flat.
int OpMkdir(const char*, mode_t) { return -EPERM; }

int OpStatfs(const char*, struct statvfs* out) {
    FolderSpace space;
    if (int failed = Folder()->StatFs(&space)) return failed;
    std::memset(out, 0, sizeof *out);
    out->f_bsize = space.blockSize;
    out->f_frsize = space.blockSize;
    out->f_blocks = space.blocks;
    out->f_bfree = space.freeBlocks;
    out->f_bavail = space.freeBlocks;
    out->f_namemax = space.nameMax;
    return 0;
}

int OpFlush(const char*, fuse_file_info* fi) { return Folder()->Flush(fi->fh); }
int OpRelease(const char*, fuse_file_info* fi) { return Folder()->Release(fi->fh); }
int OpFsync(const char*, int, fuse_file_info* fi) { return Folder()->Fsync(fi->fh); }

// The disk keeps no dates: setting them (touch) changes nothing, and is
// refused only for a name that is not there.
int OpUtimens(const char* path, const struct timespec*, fuse_file_info*) {
    if (path == nullptr) return kNoName;
    FolderEntry entry;
    return Folder()->Stat(path, &entry);
}

// Nor owners and modes, but for the locked bit: the owner's write
// permission shows it, and a chmod that takes it away locks the file, one
// that gives it unlocks. Every other change succeeds and changes nothing,
// as on vfat, so that programs that copy modes (rsync -a, cp -a, tar -x)
// do their work; only a name that is not there is refused.
int OpChmod(const char* path, mode_t mode, fuse_file_info*) {
    if (path == nullptr) return kNoName;
    return Folder()->SetWritable(path, (mode & S_IWUSR) != 0);
}

int OpChown(const char* path, uid_t, gid_t, fuse_file_info*) {
    if (path == nullptr) return kNoName;
    FolderEntry entry;
    return Folder()->Stat(path, &entry);
}

void* OpInit(fuse_conn_info*, fuse_config* config) {
    // Only this process changes the disk, but nothing the kernel caches
    // would notice a name found case-blind or a compaction: ask every time.
    config->entry_timeout = 0;
    config->attr_timeout = 0;
    config->negative_timeout = 0;
    // An unlinked open file cannot be hidden under another name (16
    // characters at most): its holders keep it in the folder's memory.
    config->hard_remove = 1;
    config->use_ino = 1;
    return fuse_get_context()->private_data;
}

fuse_operations MakeOperations() {
    fuse_operations ops = {};
    ops.getattr = OpGetattr;
    ops.readdir = OpReaddir;
    ops.open = OpOpen;
    ops.create = OpCreate;
    ops.read = OpRead;
    ops.write = OpWrite;
    ops.truncate = OpTruncate;
    ops.unlink = OpUnlink;
    ops.rename = OpRename;
    ops.mkdir = OpMkdir;
    ops.statfs = OpStatfs;
    ops.flush = OpFlush;
    ops.release = OpRelease;
    ops.fsync = OpFsync;
    ops.utimens = OpUtimens;
    ops.chmod = OpChmod;
    ops.chown = OpChown;
    ops.init = OpInit;
    return ops;
}

// Mount options take ',' and '\' escaped.
std::string OptionValue(const std::string& text) {
    std::string escaped;
    for (char c : text) {
        if (c == ',' || c == '\\') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

// Whether the medium or the volume is read-only (a protected image file, or
// a disk the handler will not write).
bool VolumeReadOnly(host::DosClient& dos) {
    InfoData* info = host::DosClient::NewInfo();
    if (info == nullptr) return true;
    bool readOnly = !dos.DiskInfo(info) || info->id_DiskState != ID_VALIDATED;
    host::DosClient::Free(info);
    return readOnly;
}

// A background mount has detached from its standard error (see Detach):
// what it has to say from then on goes to the system log as well.
bool detached = false;

// Reports as Report does and, once detached, to the system log, where
// someone can still read why a background mount failed.
void Tell(const std::string& name, const std::string& message) {
    Report(kCommand, name, message);
    if (detached) ::syslog(LOG_ERR, "%s: %s: %s", kCommand, name.c_str(), message.c_str());
}

// Standard streams of a background mount go nowhere once it is up.
void Detach() {
    ::openlog("ombrel", LOG_PID, LOG_USER);
    detached = true;
    int null = ::open("/dev/null", O_RDWR);
    if (null < 0) return;
    for (int fd : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) ::dup2(null, fd);
    if (null > STDERR_FILENO) ::close(null);
}

// SIGINT, SIGTERM and SIGHUP end the loop (libfuse installs its handlers
// only over the default ones), after which the handler is shut down.
void LetFuseTakeSignals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) std::signal(sig, SIG_DFL);
}

Status ServeFolder(Session& session, const std::string& image, const std::string& dir,
                   bool readOnly, bool foreground, StartReport* report) {
    DiskFolder folder(session, readOnly);
    mountReadOnly = readOnly;
    mountTime = std::time(nullptr);
    std::vector<std::string> words = {"ombrel", "-o",
                                      "fsname=" + OptionValue(image) + ",subtype=ombrel"};
    if (readOnly) words.insert(words.end(), {"-o", "ro"});
    std::vector<char*> argv;
    for (std::string& word : words) argv.push_back(word.data());
    fuse_args args = FUSE_ARGS_INIT(static_cast<int>(argv.size()), argv.data());
    fuse_operations ops = MakeOperations();
    fuse* fs = fuse_new(&args, &ops, sizeof ops, &folder);
    // fuse_new may have copied the arguments to add its own.
    fuse_opt_free_args(&args);
    if (fs == nullptr) {
        Report(kCommand, dir, "FUSE did not start");
        return kRefused;
    }
    if (fuse_mount(fs, dir.c_str()) != 0) {
        Report(kCommand, dir, "cannot mount the folder here (is /dev/fuse usable?)");
        fuse_destroy(fs);
        return kRefused;
    }
    fuse_session* se = fuse_get_session(fs);
    LetFuseTakeSignals();
    fuse_set_signal_handlers(se);
    report->Send(kOk);
    if (!foreground) Detach();
    fuse_loop(fs);
    fuse_remove_signal_handlers(se);
    fuse_unmount(fs);
    Status status = kOk;
    // Files still open (a SIGINT, a lazy unmount) have their kept bytes
    // written now.
    if (folder.Finish() != 0) {
        for (const std::string& name : folder.Unwritten()) {
            Tell(dir, "changes to \"" + name + "\" could not be written to the disk; they are lost");
        }
        for (const auto& [name, spare] : folder.Misnamed()) {
            Tell(dir, "\"" + name + "\" is on the disk as \"" + spare +
                          "\": its own name could not be written back; rename it through the mount");
        }
        if (folder.Unwritten().empty() && folder.Misnamed().empty()) {
            Tell(dir, "a file could not be closed at unmount");
        }
        status = kRefused;
    }
    fuse_destroy(fs);
    return status;
}

Status Serve(const std::string& image, const std::string& dir, const Options& given,
             bool foreground, StartReport* report) {
    Options options = given;
    // Nobody is there to answer a background mount's requester.
    if (!foreground && options.onError.empty()) options.onError = "abort";
    host::StartLockHandler();
    ConfigureRequesters(options);
    Status status = kOk;
    {
        Session session;
        // A mount serves for a long time: waiting for another holder would
        // only hide that the image is taken.
        std::string error = session.Open(image, options.readOnly, 0);
        if (!error.empty()) {
            Report(kCommand, image, error);
            status = kRefused;
        } else {
            bool readOnly = options.readOnly || VolumeReadOnly(session.Dos());
            // -f is the foreground here, not --force: a damaged disk is
            // mounted only for reading.
            if (!readOnly && ReportsDamage(session, kCommand, "--read-only mounts it for reading"))
                status = kRefused;
            else
                status = ServeFolder(session, image, dir, readOnly, foreground, report);
            error = session.Stop();
            if (!error.empty()) {
                Tell(image, error + "; changes made since may be lost");
                status = Worse(status, kRefused);
            }
        }
    }
    host::StopLockHandler();
    report->Send(status);
    return status;
}

// The parent of a background mount waits until the folder is mounted (or
// the start failed, already reported on standard error) and exits with
// the outcome; the child goes on serving.
Status Background(const std::string& image, const std::string& dir, const Options& options) {
    int pipe[2];
    if (::pipe(pipe) != 0) {
        Report(kCommand, dir, std::strerror(errno));
        return kRefused;
    }
    std::fflush(stdout);
    std::fflush(stderr);
    pid_t pid = ::fork();
    if (pid < 0) {
        Report(kCommand, dir, std::strerror(errno));
        return kRefused;
    }
    if (pid == 0) {
        ::close(pipe[0]);
        ::setsid();
        StartReport report(pipe[1]);
        return Serve(image, dir, options, false, &report);
    }
    ::close(pipe[1]);
    unsigned char byte = kRefused;
    ssize_t n;
    do {
        n = ::read(pipe[0], &byte, 1);
    } while (n < 0 && errno == EINTR);
    ::close(pipe[0]);
    if (n != 1) {
        ::waitpid(pid, nullptr, 0);
        return kRefused;
    }
    if (byte != kOk) ::waitpid(pid, nullptr, 0);
    return static_cast<Status>(byte);
}

#endif  // OMBREL_HAVE_FUSE

}  // namespace

Status RunMount(const Invocation& invocation) {
    const Options& options = invocation.options;
    if (options.help) {
        PrintMountHelp();
        return kOk;
    }
    if (options.plain || options.longList) {
        ReportUsage(kCommand, "takes -f, --read-only, --on-error and --no-requesters only");
        return kUsage;
    }
    if (invocation.args.size() != 2) {
        ReportUsage(kCommand, invocation.args.size() < 2 ? "needs IMAGE and DIR" : "too many arguments");
        return kUsage;
    }
    std::string error;
    std::string image = RealPath(invocation.args[0], &error);
    if (image.empty()) {
        Report(kCommand, invocation.args[0], error);
        return kRefused;
    }
    std::string dir = RealPath(invocation.args[1], &error);
    if (dir.empty() || !IsDirectory(dir)) {
        Report(kCommand, invocation.args[1], dir.empty() ? error : "not a folder");
        return kRefused;
    }
#if OMBREL_HAVE_FUSE
    // -f is the tool's short --force; for mount it means the foreground.
    bool foreground = options.force;
    if (!foreground) return Background(image, dir, options);
    StartReport none(-1);
    return Serve(image, dir, options, true, &none);
#else
    Report(kCommand, dir, "this ombrel was built without FUSE (libfuse3-dev)");
    return kRefused;
#endif
}

}  // namespace cli
