// The packet fuzzer: operations on a small image against a model of the
// files, checked at the end by the consistency checker.
#include <algorithm>
#include <map>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_targets.h"
#include "host/disk_device.h"
#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace fuzzing {

namespace {

constexpr size_t kMostFileBytes = 683 * 254;
constexpr size_t kMostOperations = 256;
const char* const kNames[] = {"a", "b", "c", "d", "keep", "old"};
constexpr int kNameCount = 6;

using Files = std::map<std::string, std::vector<uint8_t>>;

std::vector<uint8_t> Bytes(size_t length, unsigned seed) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(i * 13 + seed * 101 + (i >> 8));
    return data;
}

// The input as a stream of argument bytes; 0 once it is used up.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    bool done() const { return at_ >= size_; }
    unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
    unsigned Word() {
        unsigned low = Byte();
        return low | Byte() << 8;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

class Run {
public:
    explicit Run(HandlerSession& session) : session_(session), dos_(session.dos()) {}
    Files files;

    void Step(Input& in, unsigned number) {
        // One statement per byte taken: the order of the reads is the input's.
        unsigned op = in.Byte() % 14;
        std::string name = kNames[in.Byte() % kNameCount];
        switch (op) {
            case 0: {
                unsigned length = in.Word() % 40000;
                Create(name, length, in.Byte(), number);
                break;
            }
            case 1: Append(name, in.Word() % 3000, number); break;
            case 2: {
                unsigned where = in.Word();
                Overwrite(name, where, in.Word() % 1000, number);
                break;
            }
            case 3: CheckRead(name); break;
            case 4: Delete(name); break;
            case 5: Rename(name, kNames[in.Byte() % kNameCount]); break;
            case 6: session_.WriteBack(); break;
            case 7: Compact(); break;
            case 8: Relabel(in.Byte()); break;
            case 9: SameDiskAgain(); break;
            case 10: Format(); break;
            case 11: {
                unsigned where = in.Word();
                ReadRange(name, where, in.Word() % 1000);
                break;
            }
            // A block that fails once is read or written again: nothing shows.
            case 12: host::Drive(0).FailReads(long(in.Word() % 683), 1); break;
            case 13: host::Drive(0).FailWrites(long(in.Word() % 683), 1); break;
        }
    }

private:
    bool Known(const std::string& name) const { return files.count(name) != 0; }

    // Writes data in pieces of chunk bytes; the bytes that went in.
    size_t WriteData(FileHandle* fh, const std::vector<uint8_t>& data, size_t chunk, const std::string& name) {
        size_t done = 0;
        while (done < data.size()) {
            size_t piece = std::min(chunk, data.size() - done);
            SIPTR wrote = dos_.Write(fh, data.data() + done, SIPTR(piece));
            if (wrote < 0 || size_t(wrote) > piece) {
                Fail("writing " + name + " answered " + std::to_string(wrote) + " with " +
                     std::to_string(dos_.LastError()));
                return done;
            }
            done += size_t(wrote);
            if (size_t(wrote) < piece) {
                if (dos_.LastError() != ERROR_DISK_FULL)
                    Fail("a short write of " + name + " with " + std::to_string(dos_.LastError()));
                return done;
            }
        }
        return done;
    }

    void CloseFile(FileHandle* fh, const std::string& name) {
        if (!dos_.Close(fh)) {
            Fail("closing " + name + " failed with " + std::to_string(dos_.LastError()));
            dos_.FreeHandle(fh);
        }
    }

    void Create(const std::string& name, size_t length, unsigned split, unsigned seed) {
        FileHandle* fh = dos_.Open(name, ACTION_FINDOUTPUT);
        if (fh == nullptr) {
            if (Known(name) || dos_.LastError() != ERROR_DISK_FULL)
                Fail("creating " + name + " failed with " + std::to_string(dos_.LastError()));
            return;
        }
        std::vector<uint8_t> data = Bytes(length, seed);
        size_t chunk = std::max<size_t>(1, length >> (split % 4));
        size_t wrote = WriteData(fh, data, chunk, name);
        data.resize(wrote);
        files[name] = data;
        CloseFile(fh, name);
    }

    void Append(const std::string& name, size_t length, unsigned seed) {
        FileHandle* fh = dos_.Open(name, ACTION_FINDUPDATE);
        if (fh == nullptr) {
            if (Known(name) || dos_.LastError() != ERROR_DISK_FULL)
                Fail("opening " + name + " to append failed with " + std::to_string(dos_.LastError()));
            return;
        }
        std::vector<uint8_t>& model = files[name];
        if (dos_.Seek(fh, 0, OFFSET_END) < 0) Fail("seeking to the end of " + name + " failed");
        std::vector<uint8_t> data = Bytes(length, seed);
        size_t wrote = WriteData(fh, data, std::max<size_t>(1, length / 3), name);
        model.insert(model.end(), data.begin(), data.begin() + wrote);
        CloseFile(fh, name);
    }

    void Overwrite(const std::string& name, unsigned where, size_t length, unsigned seed) {
        if (!Known(name)) return;
        std::vector<uint8_t>& model = files[name];
        FileHandle* fh = dos_.Open(name, ACTION_FINDUPDATE);
        if (fh == nullptr) {
            Fail("opening " + name + " to overwrite failed with " + std::to_string(dos_.LastError()));
            return;
        }
        size_t pos = where % (model.size() + 1);
        if (dos_.Seek(fh, SIPTR(pos), OFFSET_BEGINNING) < 0) Fail("seeking in " + name + " failed");
        std::vector<uint8_t> data = Bytes(length, seed);
        size_t wrote = WriteData(fh, data, std::max<size_t>(1, length), name);
        if (model.size() < pos + wrote) model.resize(pos + wrote);
        std::copy(data.begin(), data.begin() + wrote, model.begin() + pos);
        CloseFile(fh, name);
    }

    void CheckRead(const std::string& name) {
        SIPTR error = 0;
        std::vector<uint8_t> data = ReadAll(dos_, name, kMostFileBytes, &error);
        if (!Known(name)) {
            if (error != ERROR_OBJECT_NOT_FOUND) Fail("opening the missing " + name + " gave " + std::to_string(error));
            return;
        }
        if (error != 0) Fail("reading " + name + " failed with " + std::to_string(error));
        else if (data != files[name])
            Fail("reading " + name + " gave " + std::to_string(data.size()) + " bytes unlike the " +
                 std::to_string(files[name].size()) + " written");
    }

    void ReadRange(const std::string& name, unsigned where, size_t length) {
        if (!Known(name)) return;
        const std::vector<uint8_t>& model = files[name];
        FileHandle* fh = dos_.Open(name, ACTION_FINDINPUT);
        if (fh == nullptr) {
            Fail("opening " + name + " failed with " + std::to_string(dos_.LastError()));
            return;
        }
        size_t pos = where % (model.size() + 1);
        std::vector<uint8_t> buffer(length + 1);
        if (dos_.Seek(fh, SIPTR(pos), OFFSET_BEGINNING) < 0) Fail("seeking in " + name + " failed");
        SIPTR got = dos_.Read(fh, buffer.data(), SIPTR(length));
        size_t want = std::min(length, model.size() - pos);
        if (got != SIPTR(want) || !std::equal(buffer.begin(), buffer.begin() + want, model.begin() + pos))
            Fail("reading " + std::to_string(length) + " bytes at " + std::to_string(pos) + " of " + name +
                 " gave " + std::to_string(got));
        CloseFile(fh, name);
    }

    void Delete(const std::string& name) {
        bool deleted = dos_.Delete(name);
        if (deleted != Known(name) || (!deleted && dos_.LastError() != ERROR_OBJECT_NOT_FOUND))
            Fail("deleting " + name + " answered " + std::to_string(deleted) + " with " +
                 std::to_string(dos_.LastError()));
        files.erase(name);
    }

    void Rename(const std::string& from, const std::string& to) {
        // Renaming onto a file that exists gives two entries of one name.
        if (from == to || Known(to)) return;
        bool renamed = dos_.Rename(from, to);
        if (renamed != Known(from)) {
            Fail("renaming " + from + " answered " + std::to_string(renamed) + " with " +
                 std::to_string(dos_.LastError()));
            return;
        }
        if (!renamed) return;
        files[to] = files[from];
        files.erase(from);
    }

    void Compact() {
        BPTR lock = dos_.Lock("$opt", SHARED_LOCK);
        if (lock == 0) Fail("looking up $opt failed with " + std::to_string(dos_.LastError()));
        else dos_.UnLock(lock);
    }

    void Relabel(unsigned which) {
        std::string name = "disk" + std::to_string(which % 4);
        if (!dos_.Relabel(name)) Fail("renaming the disk failed with " + std::to_string(dos_.LastError()));
    }

    void SameDiskAgain() {
        session_.WriteBack();
        session_.SwapDisk(host::Drive(0).Image());
    }

    void Format() {
        bool inhibited = dos_.Inhibit(true);
        bool formatted = dos_.Format("fresh");
        bool released = dos_.Inhibit(false);
        if (!inhibited || !formatted || !released) Fail("formatting failed with " + std::to_string(dos_.LastError()));
        files.clear();
    }

    HandlerSession& session_;
    host::DosClient& dos_;
};

const std::vector<uint8_t>& SmallImage() {
    static const std::vector<uint8_t> image = [] {
        testkit::ImageBuilder disk(testkit::BlankImage("small", "sm"));
        disk.AddFile("keep", Bytes(700, 1));
        disk.AddFile("old", Bytes(20, 2));
        return disk.image();
    }();
    return image;
}

}  // namespace

int FuzzPackets(const uint8_t* data, size_t size) {
    HandlerSession session(SmallImage());
    if (!session.running()) return 0;
    Run run(session);
    run.files["keep"] = Bytes(700, 1);
    run.files["old"] = Bytes(20, 2);
    Input in(data, size);
    for (unsigned number = 1; !in.done() && number <= kMostOperations; ++number) run.Step(in, number);
    session.WriteBack();
    session.Stop();

    std::vector<uint8_t> image = host::Drive(0).Image();
    d64check::Report report = d64check::Check(image);
    for (const std::string& problem : report.problems) Fail("inconsistent image: " + problem);
    std::vector<std::string> live;
    for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
        if (entry.live) live.push_back(entry.name);
    }
    std::sort(live.begin(), live.end());
    std::vector<std::string> expected;
    for (const auto& [name, bytes] : run.files) expected.push_back(name);
    if (live != expected) {
        std::string text;
        for (const std::string& name : live) text += " " + name;
        Fail("the directory holds" + text + ", not the " + std::to_string(expected.size()) + " files written");
        return 0;
    }
    if (!report.ok()) return 0;
    for (const auto& [name, bytes] : run.files) {
        if (testkit::ReadFile(image, name) != bytes) Fail("file " + name + " on the disk is not what was written");
    }
    return 0;
}

}  // namespace fuzzing
