// `new IMAGE NAME`: a blank image formatted through the handler. The image
// is built in a file beside its destination and put in place only when the
// format has worked, so a failure leaves no half-made image behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "local/charset.h"
#include "commands/commands.h"
#include "disk/disk_io.h"
#include "host/disk_device.h"
#include "local/host_files.h"
#include "disk/raw_disk.h"

namespace cli {

namespace {

constexpr size_t kBlankImageSize = 683 * 256;

std::string FillBlank(int fd) {
    std::vector<char> zeros(kBlankImageSize, 0);
    size_t done = 0;
    while (done < zeros.size()) {
        ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        done += static_cast<size_t>(n);
    }
    int savedErrno = errno;
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
    if (done < zeros.size()) return std::strerror(savedErrno);
    return "";
}

// Whether path still names the file open at fd, itself and no link: what
// the folder holds under the temporary name is what goes in place.
bool StillOurs(int fd, const std::string& path) {
    struct stat open {}, named {};
    if (::fstat(fd, &open) != 0 || ::lstat(path.c_str(), &named) != 0) return false;
    return S_ISREG(named.st_mode) && open.st_dev == named.st_dev && open.st_ino == named.st_ino;
}

// Formats the image in the drive through a handler: inhibit, format, release.
Status FormatThroughHandler(const std::string& temp, const std::string& image,
                            const std::string& name, const std::vector<uint8_t>& idField) {
    Session session;
    std::string error = session.Open(temp, false);
    if (error.empty()) {
        host::DosClient& dos = session.Dos();
        if (!dos.Inhibit(true)) {
            ReportDosError("new", name, static_cast<LONG>(dos.LastError()));
            return kRefused;
        }
        bool formatted = dos.Format(name);
        LONG formatError = static_cast<LONG>(dos.LastError());
        dos.Inhibit(false);
        if (!formatted) {
            ReportDosError("new", name, formatError);
            // The drive's own reason, when it has one (a failed fsync).
            std::string why = session.Stop();
            if (!why.empty()) Report("new", image, why);
            return kRefused;
        }
        // The release mounts the fresh disk; a volume under the new name
        // shows that the format reached the image.
        std::string volume;
        DiskResult mounted = VolumeName(dos, &volume);
        if (!mounted.ok()) {
            if (mounted.error != 0) ReportDosError("new", name, mounted.error);
            else Report("new", name, mounted.message);
            return kRefused;
        }
        if (!idField.empty()) {
            DiskResult stored = SetDiskId(session, idField);
            if (!stored.ok()) {
                if (stored.error != 0) ReportDosError("new", name, stored.error);
                else Report("new", name, stored.message);
                return kRefused;
            }
        }
        error = session.Stop();
    }
    if (!error.empty()) {
        Report("new", image, error);
        return kRefused;
    }
    return kOk;
}

// Puts the finished image at its place: over an existing file only with
// --force.
std::string Publish(const std::string& temp, const std::string& image, bool force) {
    if (force) {
        if (::rename(temp.c_str(), image.c_str()) != 0) return std::strerror(errno);
        return "";
    }
    if (::link(temp.c_str(), image.c_str()) == 0) {
        ::unlink(temp.c_str());
        return "";
    }
    if (errno == EEXIST) return "the file exists (--force replaces it)";
    // File systems without hard links: the check just made must do.
    if (Exists(image)) return "the file exists (--force replaces it)";
    if (::rename(temp.c_str(), image.c_str()) != 0) return std::strerror(errno);
    return "";
}

// Takes the lock of an image that --force is about to replace, so that no
// program still working on it loses its work to the new file. -1 when
// there is no such file; "" or why it cannot be replaced in *error.
int HoldOldImage(const std::string& image, double waitSeconds, std::string* error) {
    // A FIFO there has no program working on it; the open must not wait.
    int fd = ::open(image.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    host::LockWait wait;
    wait.seconds = waitSeconds;
    wait.onWait = [waitSeconds](const std::string& what) {
        std::fprintf(stderr, "ombrel: %s; waiting up to %g s\n", what.c_str(), waitSeconds);
    };
    wait.cancelled = Interrupted;
    *error = host::AwaitLock(fd, image, false, wait);
    return fd;
}

// Makes the image's name durable in its folder: the file's own data went
// to stable storage when the handler stopped.
std::string SyncFolderOf(const std::string& image) {
    size_t slash = image.rfind('/');
    std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : image.substr(0, slash);
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return std::strerror(errno);
    bool synced = ::fsync(fd) == 0 || errno == EINVAL;  // some file systems cannot sync folders
    std::string error = synced ? "" : std::string("fsync of the folder: ") + std::strerror(errno);
    ::close(fd);
    return error;
}

// Builds the blank image beside its destination and puts it in place.
Status MakeAndPublish(const std::string& image, const std::string& name, const Options& options,
                      const std::vector<uint8_t>& idField) {
    // The blank is written through the descriptor that created it, and the
    // name is checked to still be that file before it is formatted and
    // before it goes in place: someone else writing in the folder could
    // have put a link to another file under it.
    std::string temp;
    int fd = OpenSiblingTemp(image, &temp);
    if (fd < 0) {
        Report("new", image, std::strerror(errno));
        return kRefused;
    }
    std::string error = FillBlank(fd);
    if (error.empty() && !StillOurs(fd, temp)) error = "the new image's temporary file was replaced; nothing was made";
    Status status = kOk;
    if (!error.empty()) {
        Report("new", image, error);
        status = kRefused;
    } else {
        status = FormatThroughHandler(temp, image, name, idField);
    }
    if (status == kOk && !StillOurs(fd, temp)) {
        Report("new", image, "the new image's temporary file was replaced; nothing was made");
        status = kRefused;
    }
    ::close(fd);
    if (status == kOk) {
        error = Publish(temp, image, options.force);
        if (error.empty()) error = SyncFolderOf(image);
        if (!error.empty()) {
            Report("new", image, error);
            status = kRefused;
        }
    }
    ::unlink(temp.c_str());  // gone already after a rename or a link
    return status;
}

}  // namespace

Status RunNew(const std::string& image, const std::string& name, const Options& options) {
    std::vector<uint8_t> idField;
    if (!options.id.empty()) {
        std::string dosId;
        std::string bad = FromLocale(options.id, &dosId)
                              ? CheckDiskId(dosId, &idField)
                              : "\"" + options.id + "\" holds characters a disk ID cannot hold";
        if (!bad.empty()) {
            ReportUsage("new", bad);
            return kUsage;
        }
    }
    if (!options.force && Exists(image)) {
        Report("new", image, "the file exists (--force replaces it)");
        return kRefused;
    }
    // Every command takes IMAGE to be the file a symbolic link names; so
    // does --force: the new image replaces that file and the link stays.
    std::string target = image;
    struct stat st;
    if (options.force && ::lstat(image.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        char* resolved = ::realpath(image.c_str(), nullptr);
        if (resolved == nullptr) {
            Report("new", image, "a symbolic link to nothing; nothing was made");
            return kRefused;
        }
        target = resolved;
        std::free(resolved);
    }
    std::string error;
    int held = options.force ? HoldOldImage(target, WaitSeconds(options), &error) : -1;
    if (!error.empty()) {
        ::close(held);
        Report("new", image, error);
        return kRefused;
    }
    Status status = MakeAndPublish(target, name, options, idField);
    if (held >= 0) ::close(held);
    return status;
}

}  // namespace cli
