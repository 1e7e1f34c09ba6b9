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
#include <functional>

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

// Writes every byte into a regular file this run made: a regular file
// always takes a write, so there is nothing to wait for. false with errno
// set (EINTR once interrupted).
bool WriteAllToFile(int fd, const uint8_t* data, size_t length) {
    while (length > 0) {
        if (Interrupted()) {
            errno = EINTR;
            return false;
        }
        ssize_t n = ::write(fd, data, length);
        if (n < 0) {
            if (errno == EINTR) continue;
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

// Makes the file; *exists tells a name that is taken already.
std::string WriteNew(const std::string& path, const std::vector<uint8_t>& data, bool* exists) {
    *exists = false;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    if (fd < 0) {
        if (errno != EEXIST) return ErrnoText();
        *exists = true;
        return "the host file exists (--force replaces it)";
    }
    bool written = WriteAllToFile(fd, data.data(), data.size());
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
    bool written = WriteAllToFile(fd, data.data(), data.size());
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

namespace {

// Reads a pipe, a FIFO, a terminal or a device, waiting for each piece
// while the handler goes on with its timer.
std::string ReadWaiting(int fd, size_t most, std::vector<uint8_t>* data) {
    uint8_t buffer[65536];
    // One byte past the most tells a source that is too large (a device
    // without end among them) without reading it all.
    while (data->size() <= most) {
        size_t want = std::min(sizeof buffer, most + 1 - data->size());
        if (!AwaitHostFile(fd, POLLIN)) return "interrupted";
        ssize_t n = ::read(fd, buffer, want);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return ErrnoText();
        }
        if (n == 0) break;
        data->insert(data->end(), buffer, buffer + n);
    }
    return "";
}

// ReadWaiting, after telling the caller that the reads may wait.
std::string ReadWaitingAfter(const std::function<void()>& beforeWaiting, int fd, size_t most,
                             std::vector<uint8_t>* data) {
    if (beforeWaiting) beforeWaiting();
    return ReadWaiting(fd, most, data);
}

// Reads a regular file, whose reads do not wait (but for the few below):
// its size and one byte more in one read. Less than asked, and just the
// size its status gave, is its end; any other count (a file that grows or
// shrinks meanwhile) reads on until a read gives nothing.
std::string ReadRegularFile(int fd, size_t size, size_t most, std::vector<uint8_t>* data,
                            const std::function<void()>& beforeWaiting) {
    size_t want = std::min(size, most) + 1;
    while (data->size() <= most) {
        if (Interrupted()) return "interrupted";
        size_t had = data->size();
        data->resize(std::min(had + want, most + 1));
        ssize_t n = ::read(fd, data->data() + had, data->size() - had);
        if (n < 0) {
            data->resize(had);
            if (errno == EINTR) continue;
            // A file that takes the open's O_NONBLOCK for its reads (a trace
            // pipe, a FUSE file) gives its bytes as they come, as a pipe
            // does, and is waited for as a pipe is.
            if (errno == EAGAIN) {
                ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
                return ReadWaitingAfter(beforeWaiting, fd, most, data);
            }
            return ErrnoText();
        }
        bool shortRead = static_cast<size_t>(n) < data->size() - had;
        data->resize(had + static_cast<size_t>(n));
        if (n == 0 || (shortRead && data->size() == size)) break;
        want = 65536;
    }
    return "";
}

}  // namespace

std::string ReadHostFile(const std::string& path, size_t most, std::vector<uint8_t>* data,
                         const std::function<void()>& beforeWaiting) {
    data->clear();
    if (path == "-") return ReadWaitingAfter(beforeWaiting, STDIN_FILENO, most, data);
    // Opened without waiting: a FIFO's open would wait for its writer in a
    // way nothing else could run meanwhile. The reads wait for it instead.
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK);
    if (fd < 0) return ErrnoText();
    struct stat st;
    std::string error;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
        error = ReadRegularFile(fd, static_cast<size_t>(st.st_size), most, data, beforeWaiting);
    } else {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        error = ReadWaitingAfter(beforeWaiting, fd, most, data);
    }
    ::close(fd);
    return error;
}

std::string WriteHostFile(const std::string& path, const std::vector<uint8_t>& data, bool force,
                          HostTarget target, WrittenHostFiles* written, bool* met) {
    *met = false;
    if (path == "-") {
        if (!WriteAll(STDOUT_FILENO, data.data(), data.size())) return ErrnoText();
        return "";
    }
    struct stat st;
    std::string error;
    if (!force || ::lstat(path.c_str(), &st) != 0) {
        bool exists = false;
        error = WriteNew(path, data, &exists);
        if (exists && written != nullptr && written->Wrote(path)) {
            *met = true;
            return "";
        }
    } else if (written != nullptr && written->Wrote(path)) {
        *met = true;
        return "";
    } else if (S_ISDIR(st.st_mode)) {
        return "a folder";
    } else if (S_ISREG(st.st_mode)) {
        // A regular file keeps its permissions.
        error = Replace(path, data, static_cast<int>(st.st_mode & 0777));
    } else if (S_ISLNK(st.st_mode)) {
        // A link is replaced itself, as tar does: writing through it would
        // let the disk choose what file outside the folder it fills.
        error = Replace(path, data, -1);
    } else if (target == HostTarget::kNamed &&
               (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
        // A FIFO or a device the user named is written into; one that a
        // disk file's name merely meets in a folder is replaced by the file.
        error = WriteInPlace(path, data);
    } else {
        error = Replace(path, data, -1);
    }
    if (error.empty() && written != nullptr) written->Note(path);
    return error;
}

std::string WriteHostFile(const std::string& path, const std::vector<uint8_t>& data, bool force,
                          HostTarget target) {
    bool met = false;
    return WriteHostFile(path, data, force, target, nullptr, &met);
}

bool WrittenHostFiles::Wrote(const std::string& path) {
    LookUp();
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && files_.count({st.st_dev, st.st_ino}) != 0;
}

void WrittenHostFiles::LookUp() {
    for (const std::string& path : unlooked_) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) files_.insert({st.st_dev, st.st_ino});
    }
    unlooked_.clear();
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
