// Host files the tool reads and writes: sources of put and import,
// destinations of get, extract and export, and safe host names for disk
// file names.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace cli {

// The host name for a disk file name (already in the locale's character
// set), safe to use inside a folder: it never names another folder, and
// different disk names give different host names.
// '/', '%', '\\', control characters and 0x7F become %XX
// (upper-case hex); "." and ".." become "%2E" and "%2E%2E"; the empty name
// becomes "%".
std::string SafeHostName(const std::string& diskName);

// Reads a host file ("-": standard input) up to its end or most + 1 bytes,
// whichever comes first: a source larger than the most (a device without
// end among them) shows as one byte more. "" or a message. beforeWaiting,
// when given, is called once before reads that may wait for a writer (a
// pipe, a FIFO, a device, standard input).
std::string ReadHostFile(const std::string& path, size_t most, std::vector<uint8_t>* data,
                         const std::function<void()>& beforeWaiting = nullptr);

// Where a host path came from: typed by the user as the file to write, or
// made from a disk file's name inside a folder.
enum class HostTarget { kNamed, kInFolder };

// Writes data as a new host file ("-": standard output). An existing file
// is replaced only with `force`, and then in one step (a new file renamed
// over it, keeping a regular file's permissions), so that a failure never
// leaves a half-written file behind. A symbolic link is replaced itself,
// never written through; a FIFO or device is written into only when the
// user named it (and a FIFO without a reader is refused at once), else
// replaced. "" or a message.
std::string WriteHostFile(const std::string& path, const std::vector<uint8_t>& data, bool force,
                          HostTarget target);

// The host files a run wrote, by device and inode. A folder that ignores
// letter case (FAT, a case-folding ext4 folder) gives "A" and "a" one
// file, which the later of two disk files would replace unseen under
// --force. The paths written are looked at only when a name meets a file
// that is there already, so a run whose names are all free pays nothing.
class WrittenHostFiles {
public:
    // Whether path names a file this run wrote.
    bool Wrote(const std::string& path);
    // Notes the file just written at path.
    void Note(const std::string& path) { unlooked_.push_back(path); }

private:
    // Looks up the files of the paths noted since the last look.
    void LookUp();
    std::vector<std::string> unlooked_;        // paths written, not yet looked up
    std::set<std::pair<dev_t, ino_t>> files_;  // (st_dev, st_ino) of each file looked up
};

// WriteHostFile for a run that writes many files: a path that names a file
// `written` holds is left as it is (*met set, "" returned), and the file
// written goes into `written`. The check costs nothing where the name is
// free: only a name that is taken is looked at.
std::string WriteHostFile(const std::string& path, const std::vector<uint8_t>& data, bool force,
                          HostTarget target, WrittenHostFiles* written, bool* met);

bool IsDirectory(const std::string& path);
// Whether standard output is a pipe its reader has closed: the command
// then ends quietly, its reader having taken what it wanted.
bool OutputClosed();
bool Exists(const std::string& path);
// The last component of a host path ("dir/file.prg" -> "file.prg").
std::string BaseName(const std::string& path);
// path joined to a name inside it.
std::string JoinPath(const std::string& folder, const std::string& name);
// A fresh file next to path for building a replacement; "" on failure
// (errno set).
std::string MakeSiblingTemp(const std::string& path);
// The same, open for writing: its descriptor (*temp its name), or -1
// (errno set).
int OpenSiblingTemp(const std::string& path, std::string* temp);

}  // namespace cli
