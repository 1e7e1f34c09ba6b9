// `new IMAGE NAME`: a blank image formatted through the handler. The image
// is built in a file beside its destination and put in place only when the
// format has worked, so a failure leaves no half-made image behind.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "commands.h"
#include "disk_io.h"
#include "host_files.h"

namespace cli {

namespace {

constexpr size_t kBlankImageSize = 683 * 256;

std::string FillBlank(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0) return std::strerror(errno);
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
    bool closed = ::close(fd) == 0;
    if (done < zeros.size()) return std::strerror(savedErrno);
    if (!closed) return std::strerror(errno);
    return "";
}

// Formats the image in the drive through a handler: inhibit, format, release.
Status FormatThroughHandler(const std::string& temp, const std::string& image,
                            const std::string& name) {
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

}  // namespace

Status RunNew(const std::string& image, const std::string& name, const Options& options) {
    if (!options.force && Exists(image)) {
        Report("new", image, "the file exists (--force replaces it)");
        return kRefused;
    }
    std::string temp = MakeSiblingTemp(image);
    if (temp.empty()) {
        Report("new", image, std::strerror(errno));
        return kRefused;
    }
    std::string error = FillBlank(temp);
    Status status = kOk;
    if (!error.empty()) {
        Report("new", image, error);
        status = kRefused;
    } else {
        status = FormatThroughHandler(temp, image, name);
    }
    if (status == kOk) {
        error = Publish(temp, image, options.force);
        if (!error.empty()) {
            Report("new", image, error);
            status = kRefused;
        }
    }
    ::unlink(temp.c_str());  // gone already after a rename or a link
    return status;
}

}  // namespace cli
