#include "local/host_files.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli.h"
#include "host/system.h"

namespace cli {

namespace {

// Bytes from 0x80 up are the locale's encoding of the name's letters and
// stay as they are.
bool NeedsEscape(unsigned char c) {
    return c < 0x20 || c == 0x7F || c == '/' || c == '%' || c == '\\';
}

std::string Escape(unsigned char c) {
    char text[4];
    std::snprintf(text, sizeof text, "%%%02X", c);
    return text;
}

std::string ErrnoText() { return std::strerror(errno); }

// Waits until fd takes a write or gives a read (a pipe, a FIFO or a
// terminal may take their time) while the handler goes on with its
// timer; false, with errno EINTR, when Ctrl-C or SIGTERM came meanwhile.
bool AwaitHostFile(int fd, short events) {
    if (host::WaitForHostFile(fd, events, Interrupted) && !Interrupted()) return true;
    errno = EINTR;
    return false;
}

// Writes every byte; false with errno set (EINTR once interrupted).
bool WriteAll(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        if (!AwaitHostFile(fd, POLLOUT)) return false;
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

// A new file gets the permissions a plain creation would give it.
void ApplyUmask(int fd) {
    mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0666 & ~mask);
}

std::string WriteNew(const std::string& path, const std::vector<uint8_t>& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        if (errno == EEXIST) return "the host file exists (--force replaces it)";
        return ErrnoText();
    }
    bool written = WriteAll(fd, data.data(), data.size());
    int savedErrno = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        savedErrno = errno;
    }
    if (!written) {
        ::unlink(path.c_str());
        errno = savedErrno;
        return ErrnoText();
    }
    return "";
}

// Builds the new file beside path and renames it over whatever is there: a
// rename replaces a link or a node itself, never what it names. mode: the
// permissions to give it, or -1 for those a plain creation gives.
std::string Replace(const std::string& path, const std::vector<uint8_t>& data, int mode) {
    // The file is written through the descriptor that made it: opened
    // again by its name, it could by then be a link (hard or symbolic) to
    // a file outside, put there by whoever else writes in the folder.
    std::string temp;
    int fd = OpenSiblingTemp(path, &temp);
    if (fd < 0) return ErrnoText();
    bool written = WriteAll(fd, data.data(), data.size());
    int writeErrno = errno;
    if (mode < 0) {
        ApplyUmask(fd);
    } else {
        fchmod(fd, static_cast<mode_t>(mode));
    }
    if (::close(fd) != 0 && written) {
        written = false;
        writeErrno = errno;
    }
    if (!written) errno = writeErrno;
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        int savedErrno = errno;
        ::unlink(temp.c_str());
        errno = savedErrno;
        return ErrnoText();
    }
    return "";
}

// Writes into a FIFO or a device the user named. The open does not wait
// for a reader (a FIFO nobody reads is refused at once) and follows no
// link put there since it was looked at; the writes then wait as usual.
std::string WriteInPlace(const std::string& path, const std::vector<uint8_t>& data) {
    int fd = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENXIO) return "a FIFO that nobody reads (or a device that is not there); nothing written";
        return ErrnoText();
    }
    // A regular file put in its place since would be written over in place
    // and keep its old tail.
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISREG(st.st_mode)) {
        ::close(fd);
        return "the FIFO or device became another file; nothing written";
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bool written = WriteAll(fd, data.data(), data.size());
    int savedErrno = errno;
    if (::close(fd) != 0 && written) {
        written = false;
        savedErrno = errno;
    }
    errno = savedErrno;
    return written ? "" : ErrnoText();
}

}  // namespace

std::string SafeHostName(const std::string& diskName) {
    if (diskName.empty()) return "%";
    if (diskName == ".") return "%2E";
    if (diskName == "..") return "%2E%2E";
    std::string safe;
    for (unsigned char c : diskName) {
        if (NeedsEscape(c)) {
            safe += Escape(c);
        } else {
            safe += static_cast<char>(c);
        }
    }
    return safe;
}

std::string ReadHostFile(const std::string& path, size_t most, std::vector<uint8_t>* data) {
    data->clear();
    // Opened without waiting: a FIFO's open would wait for its writer in a
    // way nothing else could run meanwhile. The reads wait for it instead.
    int fd = (path == "-") ? STDIN_FILENO : ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return ErrnoText();
    if (fd != STDIN_FILENO) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    uint8_t buffer[65536];
    std::string error;
    // One byte past the most tells a source that is too large (a device
    // without end among them) without reading it all.
    while (data->size() <= most) {
        size_t want = std::min(sizeof buffer, most + 1 - data->size());
        if (!AwaitHostFile(fd, POLLIN)) {
            error = "interrupted";
            break;
        }
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            error = ErrnoText();
            break;
        }
        if (n == 0) break;
        data->insert(data->end(), buffer, buffer + n);
    }
    if (fd != STDIN_FILENO) ::close(fd);
    return error;
}

std::string WriteHostFile(const std::string& path, const std::vector<uint8_t>& data, bool force,
                          HostTarget target) {
    if (path == "-") {
        if (!WriteAll(STDOUT_FILENO, data.data(), data.size())) return ErrnoText();
        return "";
    }
    struct stat st;
    if (!force || ::lstat(path.c_str(), &st) != 0) return WriteNew(path, data);
    if (S_ISDIR(st.st_mode)) return "a folder";
    // A regular file keeps its permissions. A link is replaced itself, as
    // tar does: writing through it would let the disk choose what file
    // outside the folder it fills.
    if (S_ISREG(st.st_mode)) return Replace(path, data, static_cast<int>(st.st_mode & 0777));
    if (S_ISLNK(st.st_mode)) return Replace(path, data, -1);
    // A FIFO or a device the user named is written into; one that a disk
    // file's name merely meets in a folder is replaced by the file.
    if (target == HostTarget::kNamed && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        return WriteInPlace(path, data);
    }
    return Replace(path, data, -1);
}

bool OutputClosed() {
    struct stat st;
    if (::fstat(STDOUT_FILENO, &st) != 0 || !S_ISFIFO(st.st_mode)) return false;
    pollfd out = {STDOUT_FILENO, POLLOUT, 0};
    return ::poll(&out, 1, 0) == 1 && (out.revents & POLLERR) != 0;
}

bool IsDirectory(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

std::string BaseName(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string JoinPath(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    if (folder.back() == '/') return folder + name;
    return folder + "/" + name;
}

int OpenSiblingTemp(const std::string& path, std::string* temp) {
    size_t slash = path.rfind('/');
    std::string folder = (slash == std::string::npos) ? "." : path.substr(0, slash + 1);
    std::string pattern = JoinPath(folder, ".ombrel-XXXXXX");
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    int fd = ::mkstemp(name.data());
    if (fd >= 0) *temp = name.data();
    return fd;
}

std::string MakeSiblingTemp(const std::string& path) {
    std::string temp;
    int fd = OpenSiblingTemp(path, &temp);
    if (fd < 0) return "";
    ::close(fd);
    return temp;
}

}  // namespace cli
