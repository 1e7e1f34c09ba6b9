// Host files the tool reads and writes: sources of put and import,
// destinations of get, extract and export, and safe host names for disk
// file names.
#pragma once

#include <cstdint>
#include <string>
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
// end among them) shows as one byte more. "" or a message.
std::string ReadHostFile(const std::string& path, size_t most, std::vector<uint8_t>* data);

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
