// Files by their exact names. The handler reads many PETSCII bytes as one
// character and reaches only the first file of a name it folds together;
// the tool names every file by its own bytes (local/exact_name.h) and
// reaches the ones the handler's name does not through "$d64".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "disk/disk_io.h"
#include "disk/raw_disk.h"
#include "disk/session.h"

namespace cli {

struct NamedFile {
    int index = 0;         // directory slot
    std::string petscii;   // the name's bytes
    std::string dosName;   // the handler's reading of them
    uint8_t type = 0;      // the slot's type byte
    LONG size = 0;         // as the handler examines it
    LONG blocks = 0;
    int ordinal = 1;       // 2, 3, ... for later files of the very same bytes
    bool reached = false;  // whether the handler's name leads to this file
    // The exact form, with "~N" after it for the later files of one name.
    std::string Exact() const;
    // The same in ISO 8859-1 rather than the locale's set (for JSON).
    std::string ExactLatin1() const;
};

// The files the handler's walk lists, in directory order, with the bytes
// of their names from the directory on the disk (pending changes are
// written back first). *disk keeps the directory read.
DiskResult ListNamedFiles(Session& session, std::vector<NamedFile>* files, RawDisk* disk);

// A NAME argument in the exact form, "~N" picking the Nth file of those
// bytes. False with *why when it is not a name.
bool ParseNameArg(const std::string& typed, std::string* petscii, int* ordinal, std::string* why);

// A NAME argument as the drive's DOS matches names: '*' stands for the
// rest of a name (what follows it is not looked at) and '?' for any one
// byte; the rest is the exact form (#3f is a literal '?', the middle dot a
// literal star).
struct NamePattern {
    std::vector<int> items;  // a byte, or kAnyByte, kRest
    bool wild = false;       // holds '*' or '?'
    int ordinal = 1;         // a plain name's "~N"
    std::string petscii;     // a plain name's bytes
    static constexpr int kAnyByte = -1;
    static constexpr int kRest = -2;
};
bool ParsePattern(const std::string& typed, NamePattern* pattern, std::string* why);
// The listed files the pattern selects, in directory order.
std::vector<const NamedFile*> Matching(const std::vector<NamedFile>& files, const NamePattern& pattern);

// The listed file with those bytes (and ordinal); nullptr if none.
const NamedFile* FindNamed(const std::vector<NamedFile>& files, const std::string& petscii,
                           int ordinal = 1);

// Whether the handler, given the name as it reads the bytes, stores these
// very bytes.
bool HandlerWrites(const std::string& petscii);
// Whether a new file of these bytes, made by the handler, would be reached
// by its name: the handler writes them and no listed file reads the same
// to it (compared without regard to case).
bool HandlerReaches(const std::vector<NamedFile>& files, const std::string& petscii);

// The handler's reading of a name's bytes.
std::string HandlerReading(const std::string& petscii);

// A name of ASCII letters that no listed file bears, for a file the
// handler must reach for a while.
std::string SpareName(const std::vector<NamedFile>& files);

// Stores new name bytes in the slot at index (padded with 0xA0).
DiskResult SetEntryName(Session& session, const RawDisk& disk, int index, const std::string& petscii);

}  // namespace cli
