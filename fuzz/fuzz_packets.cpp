// The packet fuzzer: operations on a small image against a model of the
// files, checked at the end by the consistency checker.
#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include "fuzz/fuzz_session.h"
#include "fuzz/fuzz_targets.h"
#include "host/disk_device.h"
#include "host/dos_list.h"
#include "host/system.h"
#include "tests/support/d64_image.h"
#include "tools/checker/d64_check.h"

namespace fuzzing {

namespace {

// Works out to 173482 bytes: a block keeps 254 bytes for data beside its two link bytes. CheckRead
// passes it to ReadAll as the limit.
constexpr size_t kMostFileBytes = 683 * 254;
// Bounds the work of a single input; whatever bytes are left after this many operations are
// ignored.
constexpr size_t kMostOperations = 256;
// The pool is small so that operations often meet the same file. "keep" and "old" are on the image
// from the start, the other four are not.
const char* const kNames[] = {"a", "b", "c", "d", "keep", "old"};
// Must equal the number of entries in kNames, because Step reduces a byte by it to get an index.
constexpr int kNameCount = 6;

using Files = std::map<std::string, std::vector<uint8_t>>;

// The same length and seed give the same bytes, so the model can be filled without reading the
// disk. The i >> 8 term makes each run of 256 bytes differ from the one before: with seed 2, byte
// 0 is 202 and byte 256 is 203, so data that lands a page off shows up.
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
    // Past the end it gives 0 and does not move, so an operation cut short by the end of the input
    // still runs, with zeros for its remaining arguments.
    unsigned Byte() { return at_ < size_ ? data_[at_++] : 0; }
    // Low byte first: 0x34 then 0x12 gives 0x1234. The low byte is taken in a statement of its own
    // because C++ does not fix the order in which the two sides of | are evaluated.
    unsigned Word() {
        unsigned low = Byte();
        return low | Byte() << 8;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t at_ = 0;
};

// What the arguments of a raw packet stand for, so that each gets values of
// its kind: objects of the fuzzer's own (live, given back, or another kind's)
// and numbers, but never memory the handler would rightly fill or read that
// the fuzzer does not own.
enum ArgKind { kNone, kNumber, kLock, kFile, kHandle, kName, kFib, kInfo, kBuffer, kLength };

// Arguments a row leaves out become kNone, since missing initializers are zero and kNone is the
// first enumerator.
struct RawAction {
    LONG action;
    ArgKind args[4];
};

// In the READ and WRITE rows the file has to stay at index 0, because Value looks at args[0] when
// it makes a kLength. A row may hold one kHandle at most, as opening_ remembers a single handle.
// Moving rows changes what existing inputs do, since a row is chosen by its position.
constexpr RawAction kRawActions[] = {
    {ACTION_CURRENT_VOLUME, {kFile}},
    {ACTION_LOCATE_OBJECT, {kLock, kName, kNumber}},
    {ACTION_RENAME_DISK, {kName}},
    {ACTION_FREE_LOCK, {kLock}},
    {ACTION_DELETE_OBJECT, {kLock, kName}},
    {ACTION_RENAME_OBJECT, {kLock, kName, kLock, kName}},
    {ACTION_COPY_DIR, {kLock}},
    {ACTION_CREATE_DIR, {kLock, kName}},
    {ACTION_EXAMINE_OBJECT, {kLock, kFib}},
    {ACTION_EXAMINE_NEXT, {kLock, kFib}},
    {ACTION_DISK_INFO, {kInfo}},
    {ACTION_INFO, {kLock, kInfo}},
    {ACTION_PARENT, {kLock}},
    {ACTION_INHIBIT, {kNumber}},
    {ACTION_SAME_LOCK, {kLock, kLock}},
    {ACTION_READ, {kFile, kBuffer, kLength}},
    {ACTION_WRITE, {kFile, kBuffer, kLength}},
    {ACTION_FINDUPDATE, {kHandle, kLock, kName}},
    {ACTION_FINDINPUT, {kHandle, kLock, kName}},
    {ACTION_FINDOUTPUT, {kHandle, kLock, kName}},
    {ACTION_END, {kFile}},
    {ACTION_SEEK, {kFile, kNumber, kNumber}},
    {ACTION_FORMAT, {kName, kNumber}},
    {ACTION_SET_FILE_SIZE, {kFile, kNumber, kNumber}},
    {ACTION_IS_FILESYSTEM, {}},
    {ACTION_COPY_DIR_FH, {kFile}},
    {ACTION_PARENT_FH, {kFile}},
    {ACTION_EXAMINE_FH, {kFile, kFib}},
};
constexpr unsigned kRawActionCount = sizeof kRawActions / sizeof kRawActions[0];

// Names of raw packets all begin with 'r' or '$', so they never meet the
// model's files; the empty name stands for the root.
const std::vector<std::string>& RawNames() {
    // The constructor of Run builds rawnames_ in this same order, so one index serves both lists;
    // Note depends on that when it looks for "$d64" and "$opt".
    static const std::vector<std::string> names = {
        "r1", "r2", "r*x", "r|x", "r\xE9", "$", "$d64", "$opt", "", "r:x/y", "vol:r1", std::string(300, 'r'),
    };
    return names;
}

// Raw names that may be on the disk at the end, in any form the disk gives.
bool RawName(const std::string& name) { return !name.empty() && (name[0] == 'r' || name[0] == '$'); }

// Enough room for the largest transfer the handler can make: the raw image.
constexpr size_t kRawBufferBytes = 256 * 1024;

// Plays the operations of one input against the handler. The model operations go through dos_ and
// update files; raw packets go through raw_ and update the lists of locks and file handles
// instead, apart from a format, which empties the model as well. The session is held by reference
// and has to outlive the object.
class Run {
public:
    explicit Run(HandlerSession& session)
        : session_(session), dos_(session.dos()), raw_(session.dos().HandlerPort()),
          fib_(host::DosClient::NewFib()), info_(host::DosClient::NewInfo()), buffer_(kRawBufferBytes) {
        for (const std::string& name : RawNames()) rawnames_.push_back(std::make_unique<host::BString>(name));
    }
    // Frees the handles of raw opens that were never ended. After EndLeftOpen the list is empty,
    // so no handle is freed twice.
    ~Run() {
        for (FileHandle* fh : livefiles_) dos_.FreeHandle(fh);
        host::DosClient::Free(fib_);
        host::DosClient::Free(info_);
    }
    // The model: each name with the bytes the disk should hold for it. FuzzPackets fills in the
    // starting files and compares the rest at the end, where the sorted order of the map matters.
    Files files;

    // After the shutdown: a file left open ends with "not mounted", from the
    // hosted DOS, not from a handler that is gone.
    void EndLeftOpen() {
        for (FileHandle* fh : livefiles_) {
            host::PacketResult result = raw_.Send(ACTION_END, fh->fh_Arg1);
            if (result.res1 != DOSFALSE || result.res2 != ERROR_DEVICE_NOT_MOUNTED)
                Fail("ending a file after the shutdown answered " + std::to_string(result.res1) + " with " +
                     std::to_string(result.res2));
            dos_.FreeHandle(fh);
        }
        // Without this the destructor would free the same handles again.
        livefiles_.clear();
    }

    void Step(Input& in, unsigned number) {
        // One statement per byte taken: the order of the reads is the input's.
        unsigned code = in.Byte();
        // Sixteen of the 256 codes send a raw packet. The other 240 are spread over the 14
        // operations by remainder, so operations 0 and 1 get 18 codes and the others 17.
        if (code >= 240) {
            RawPacket(in);
            return;
        }
        unsigned op = code % 14;
        // The name byte is taken for every model operation, even for those that use no name, so
        // the arguments after it start at the same place whatever the operation.
        std::string name = kNames[in.Byte() % kNameCount];
        switch (op) {
            case 0: {
                // At most 39999 bytes, which takes 158 blocks of 254. Six files of that size would
                // need 948 blocks, more than the 683 there are, so inputs can reach a full disk.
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

    // ---- Raw packets ----

    static SIPTR Number(Input& in) {
        // Favours the edges: the 32-bit limits, and values beyond 32 bits whose low half is zero,
        // so a handler that cuts them to a LONG sees 0. Case 7 extends the sign of a word, so
        // 0xFFFE becomes -2. Cases 8 and 9 differ in the upper half: all bits set gives 4294967295
        // in one and -1 in the other.
        switch (in.Byte() % 10) {
            case 0: return 0;
            case 1: return 1;
            case 2: return -1;
            case 3: return 0x7FFFFFFF;
            case 4: return SIPTR(INT32_MIN);
            case 5: return SIPTR(1) << 40;
            case 6: return -(SIPTR(1) << 40);
            case 7: return SIPTR(int16_t(in.Word()));
            case 8: return SIPTR(in.Word()) | SIPTR(in.Word()) << 16;
            default: return SIPTR(int32_t(in.Word() | in.Word() << 16));
        }
    }

    template <typename T>
    static T Pick(const std::vector<T>& from, Input& in, T none) {
        // The byte is taken before the list is looked at, so an empty list uses up as much input
        // as a full one and the later arguments do not shift.
        unsigned which = in.Byte();
        return from.empty() ? none : from[which % from.size()];
    }

    SIPTR LockValue(Input& in) {
        // Live locks, freed locks, file handles and plain numbers all occur. Case 3 goes through
        // FileValue, which picks from livelocks_ itself and never calls back here, so the two
        // cannot recurse.
        switch (in.Byte() % 6) {
            case 0: return 0;
            case 1: return Pick(livelocks_, in, BPTR(0));
            case 2: return Pick(freedlocks_, in, BPTR(0));
            case 3: return MKBADDR(reinterpret_cast<void*>(FileValue(in)));  // a file handle as a lock
            default: return Number(in);
        }
    }

    SIPTR FileValue(Input& in) {
        switch (in.Byte() % 6) {
            case 0: return 0;
            case 1: {
                // A file is named in packets by the fh_Arg1 the open left in the handle, not by
                // the address of the handle, so that is the value given here.
                FileHandle* fh = Pick(livefiles_, in, static_cast<FileHandle*>(nullptr));
                return fh ? fh->fh_Arg1 : 0;
            }
            case 2: return Pick(freedfiles_, in, SIPTR(0));
            case 3: return reinterpret_cast<SIPTR>(BADDR(Pick(livelocks_, in, BPTR(0))));  // a lock as a file
            default: return Number(in);
        }
    }

    SIPTR Length(Input& in, bool image) {
        SIPTR length;
        switch (in.Byte() % 6) {
            case 0: length = in.Word() % 600; break;
            case 1: length = in.Word(); break;
            default: length = Number(in); break;
        }
        // Bytes of the fuzzer's own over the raw image would make any disk
        // inconsistent; only the lengths that must write nothing go there.
        if (image && LONG(length) > 0) length = -length;
        return length;
    }

    // args holds the arguments made so far, so they have to be made from left to right. nameindex
    // is written only when a real name is chosen.
    SIPTR Value(ArgKind kind, Input& in, const SIPTR* args, unsigned* nameindex) {
        switch (kind) {
            case kNone: return 0;
            case kNumber: return Number(in);
            case kLock: return LockValue(in);
            case kFile: return FileValue(in);
            case kHandle: {
                if (in.Byte() % 8 == 0) return 0;
                // Each open gets a fresh, cleared handle. opening_ keeps hold of it until the
                // answer decides whether it joins livefiles_ or is freed.
                auto* fh = static_cast<FileHandle*>(host::Exec()->AllocVec(sizeof(FileHandle), MEMF_PUBLIC | MEMF_CLEAR));
                opening_ = fh;
                return MKBADDR(fh);
            }
            case kName: {
                // One value more than there are names: the last one stands for a null name
                // pointer. nameindex then stays 0, which is "r1", so Note does not take the open
                // for one of "$d64" or "$opt".
                unsigned which = in.Byte() % (rawnames_.size() + 1);
                if (which == rawnames_.size()) return 0;
                *nameindex = which;
                return rawnames_[which]->bstr();
            }
            // Both examine actions share the one block, so an EXAMINE_NEXT can carry on from
            // whatever an earlier packet left in it.
            case kFib: return in.Byte() % 8 == 0 ? 0 : MKBADDR(fib_);
            case kInfo: return in.Byte() % 8 == 0 ? 0 : MKBADDR(info_);
            case kBuffer: return in.Byte() % 8 == 0 ? 0 : reinterpret_cast<SIPTR>(buffer_.data());
            case kLength: return Length(in, imagefiles_.count(args[0]) != 0);
        }
        return 0;
    }

    // Removes every copy of value and does nothing when there is none.
    static void Drop(std::vector<SIPTR>& from, SIPTR value) {
        from.erase(std::remove(from.begin(), from.end(), value), from.end());
    }

    // What the answer made of the fuzzer's objects.
    void Note(LONG action, const SIPTR* args, host::PacketResult result, unsigned nameindex) {
        switch (action) {
            case ACTION_LOCATE_OBJECT:
            case ACTION_COPY_DIR:
            case ACTION_COPY_DIR_FH:
            case ACTION_PARENT:
            case ACTION_PARENT_FH:
                if (result.res1) {
                    // A new lock can come back at the address of a freed one. It then has to leave
                    // the freed list, or the same value would be offered both as live and as given
                    // back.
                    Drop(freedlocks_, result.res1);
                    livelocks_.push_back(result.res1);
                }
                break;
            case ACTION_FREE_LOCK:
                // Freeing can also be answered with success for a value that was no live lock;
                // only locks known to be live move to the freed list.
                if (result.res1 && std::count(livelocks_.begin(), livelocks_.end(), args[0])) {
                    Drop(livelocks_, args[0]);
                    freedlocks_.push_back(args[0]);
                }
                break;
            case ACTION_FINDUPDATE:
            case ACTION_FINDINPUT:
            case ACTION_FINDOUTPUT:
                // Taking the handle into livefiles_ and clearing opening_ passes it on, so
                // RawPacket does not free it after the call.
                if (result.res1 && opening_) {
                    Drop(freedfiles_, opening_->fh_Arg1);
                    livefiles_.push_back(opening_);
                    if (RawNames()[nameindex] == "$d64") imagefiles_.insert(opening_->fh_Arg1);
                    // An open to write makes "$opt" a file; lookups then
                    // find the file, which may be held.
                    if (RawNames()[nameindex] == "$opt" && action != ACTION_FINDINPUT) optfile_ = true;
                    opening_ = nullptr;
                }
                break;
            case ACTION_END:
                // A refused end leaves the file in livefiles_, so that it can be ended again later
                // or by EndLeftOpen.
                if (!result.res1) break;
                for (auto it = livefiles_.begin(); it != livefiles_.end(); ++it) {
                    if ((*it)->fh_Arg1 != args[0]) continue;
                    dos_.FreeHandle(*it);
                    // The erase makes the iterator invalid, so the loop has to be left before its
                    // next step.
                    livefiles_.erase(it);
                    imagefiles_.erase(args[0]);
                    freedfiles_.push_back(args[0]);
                    break;
                }
                break;
            case ACTION_INHIBIT:
                // Everything else waits for the drive again.
                dos_.Inhibit(false);
                break;
            case ACTION_FORMAT:
                // A format that succeeded has removed the model's files from the disk; a refused
                // one must leave them, so the model stays as it is.
                if (result.res1) files.clear();
                break;
        }
    }

    // A packet of any action with arguments of its kind, as a DOS client
    // other than ours may send it. Only the shutdown is left to the end.
    void RawPacket(Input& in) {
        unsigned choice = in.Byte();
        RawAction raw{};
        // The table has 28 rows and 224 is 8 times 28, so every row is picked by exactly eight
        // values. The remaining 32 values send an action number taken from the input.
        if (choice < 224) {
            raw = kRawActions[choice % kRawActionCount];
        } else {
            raw.action = LONG(in.Word() | in.Word() << 16);
            if (raw.action == ACTION_SHUTDOWN) raw.action = ACTION_COLLECT;
            // A number from the input may happen to be a listed action. It then takes the argument
            // kinds of that row, so that a READ, for example, never gets an arbitrary number as
            // its buffer address.
            for (const RawAction& known : kRawActions) {
                if (known.action == raw.action) raw = known;
            }
            // Reached by actions not in the table, and by a listed one that takes no arguments;
            // both are sent with four numbers.
            if (raw.args[0] == kNone) {
                for (ArgKind& kind : raw.args) kind = kNumber;
            }
        }
        SIPTR args[4] = {};
        unsigned nameindex = 0;
        opening_ = nullptr;
        for (int i = 0; i < 4; ++i) args[i] = Value(raw.args[i], in, args, &nameindex);
        host::PacketResult result = raw_.Send(raw.action, args[0], args[1], args[2], args[3]);
        if (raw.action == ACTION_READ || raw.action == ACTION_WRITE) {
            // No answer may claim more than the buffer holds, and a length that is zero or
            // negative as a LONG must move nothing: 1 << 40 has a low half of zero, so an answer
            // above 0 to it is reported.
            if (result.res1 > SIPTR(kRawBufferBytes) || (LONG(args[2]) <= 0 && result.res1 > 0))
                Fail("a transfer of " + std::to_string(args[2]) + " bytes answered " + std::to_string(result.res1));
        }
        Note(raw.action, args, result, nameindex);
        // Note has run by now and cleared opening_ if the open succeeded; a handle still here was
        // refused and belongs to nobody else.
        if (opening_) dos_.FreeHandle(opening_);
        opening_ = nullptr;
    }

    // Writes data in pieces of chunk bytes; the bytes that went in.
    size_t WriteData(FileHandle* fh, const std::vector<uint8_t>& data, size_t chunk, const std::string& name) {
        // chunk must be at least 1: with 0 each piece would be empty, done would not grow and the
        // loop would not end. Callers see to this with std::max. A short write is accepted only
        // when the disk is full, and its bytes still count, so the caller can bring the model to
        // what really went in.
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
        // Here the handle is freed only when the close is reported as failed.
        if (!dos_.Close(fh)) {
            Fail("closing " + name + " failed with " + std::to_string(dos_.LastError()));
            dos_.FreeHandle(fh);
        }
    }

    void Create(const std::string& name, size_t length, unsigned split, unsigned seed) {
        FileHandle* fh = dos_.Open(name, ACTION_FINDOUTPUT);
        if (fh == nullptr) {
            // A file that exists must open for rewriting even on a full disk; only a new name may
            // be refused for lack of room.
            if (Known(name) || dos_.LastError() != ERROR_DISK_FULL)
                Fail("creating " + name + " failed with " + std::to_string(dos_.LastError()));
            return;
        }
        std::vector<uint8_t> data = Bytes(length, seed);
        // split chooses 1, 1/2, 1/4 or 1/8 of the length: 3000 bytes with split 2 go out as four
        // writes of 750. Short lengths can shift down to 0, which the lower bound of 1 catches.
        size_t chunk = std::max<size_t>(1, length >> (split % 4));
        size_t wrote = WriteData(fh, data, chunk, name);
        // On a full disk only the first part went in, and that part is what the file must hold
        // from now on.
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
        // Opening for update also makes a missing file, and the lookup with [] adds the matching
        // empty entry to the model.
        std::vector<uint8_t>& model = files[name];
        if (dos_.Seek(fh, 0, OFFSET_END) < 0) Fail("seeking to the end of " + name + " failed");
        std::vector<uint8_t> data = Bytes(length, seed);
        // Uneven pieces: 100 bytes go out as 33, 33, 33 and 1.
        size_t wrote = WriteData(fh, data, std::max<size_t>(1, length / 3), name);
        model.insert(model.end(), data.begin(), data.begin() + wrote);
        CloseFile(fh, name);
    }

    void Overwrite(const std::string& name, unsigned where, size_t length, unsigned seed) {
        // Without this the open would make a missing file that the model knows nothing about.
        if (!Known(name)) return;
        std::vector<uint8_t>& model = files[name];
        FileHandle* fh = dos_.Open(name, ACTION_FINDUPDATE);
        if (fh == nullptr) {
            Fail("opening " + name + " to overwrite failed with " + std::to_string(dos_.LastError()));
            return;
        }
        // Any position from 0 up to and including the end: for 700 bytes, 700 stays 700, which
        // appends, and 701 wraps to 0.
        size_t pos = where % (model.size() + 1);
        if (dos_.Seek(fh, SIPTR(pos), OFFSET_BEGINNING) < 0) Fail("seeking in " + name + " failed");
        std::vector<uint8_t> data = Bytes(length, seed);
        size_t wrote = WriteData(fh, data, std::max<size_t>(1, length), name);
        // Grows the model only if the write passed its end: 50 bytes at 680 of 700 make it 730,
        // while a write inside the file leaves its length alone.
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
        // The extra byte keeps the buffer from being empty when length is 0.
        std::vector<uint8_t> buffer(length + 1);
        if (dos_.Seek(fh, SIPTR(pos), OFFSET_BEGINNING) < 0) Fail("seeking in " + name + " failed");
        SIPTR got = dos_.Read(fh, buffer.data(), SIPTR(length));
        // A read stops at the end of the file: 100 bytes at 650 of 700 must give 50, and a read at
        // the end must give 0.
        size_t want = std::min(length, model.size() - pos);
        if (got != SIPTR(want) || !std::equal(buffer.begin(), buffer.begin() + want, model.begin() + pos))
            Fail("reading " + std::to_string(length) + " bytes at " + std::to_string(pos) + " of " + name +
                 " gave " + std::to_string(got));
        CloseFile(fh, name);
    }

    void Delete(const std::string& name) {
        bool deleted = dos_.Delete(name);
        // The answer has to agree with the model both ways: a known file must go, and a missing
        // one must be refused as not found.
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
        // The copy has to come before the erase; from and to differ here, so the erase cannot
        // remove the new entry.
        files[to] = files[from];
        files.erase(from);
    }

    void Compact() {
        // Whatever the lookup of "$opt" sets off, the model is left alone, so later reads and the
        // final comparison expect every file with its bytes unchanged.
        BPTR lock = dos_.Lock("$opt", SHARED_LOCK);
        // Being in use is an accepted answer only once a raw packet may have turned "$opt" into a
        // real file.
        if (lock == 0 && optfile_ && dos_.LastError() == ERROR_OBJECT_IN_USE) return;
        if (lock == 0) Fail("looking up $opt failed with " + std::to_string(dos_.LastError()));
        else dos_.UnLock(lock);
    }

    void Relabel(unsigned which) {
        // One of "disk0" to "disk3". The model keeps no disk name, so only the answer is checked.
        std::string name = "disk" + std::to_string(which % 4);
        if (!dos_.Relabel(name)) Fail("renaming the disk failed with " + std::to_string(dos_.LastError()));
    }

    void SameDiskAgain() {
        // The write-back comes before the image is taken from the drive, so that the disk put back
        // in carries the changes made so far; the model is kept across the swap.
        session_.WriteBack();
        session_.SwapDisk(host::Drive(0).Image());
    }

    void Format() {
        // All three calls are made before any answer is looked at, so the drive is released even
        // when the format fails.
        bool inhibited = dos_.Inhibit(true);
        bool formatted = dos_.Format("fresh");
        bool released = dos_.Inhibit(false);
        if (!inhibited || !formatted || !released) Fail("formatting failed with " + std::to_string(dos_.LastError()));
        files.clear();
    }

    HandlerSession& session_;
    host::DosClient& dos_;
    // Raw packets go through a client of their own, which outlives the
    // handler to send to it after the shutdown.
    host::DosClient raw_;
    FileInfoBlock* fib_;
    InfoData* info_;
    // Never resized after construction, so the address handed out in packets stays good for the
    // whole run.
    std::vector<uint8_t> buffer_;
    std::vector<std::unique_ptr<host::BString>> rawnames_;
    // Values here and in freedlocks_ are kept apart by Note, which moves a lock from one list to
    // the other as it is freed or handed out again.
    std::vector<SIPTR> livelocks_;
    std::vector<SIPTR> freedlocks_;
    // These handles belong to Run, which frees each one when its file is ended or, at the latest,
    // in the destructor.
    std::vector<FileHandle*> livefiles_;
    std::vector<SIPTR> freedfiles_;   // fh_Arg1 of files ended
    std::set<SIPTR> imagefiles_;      // fh_Arg1 of open files on "$d64"
    FileHandle* opening_ = nullptr;   // the handle of an open being sent
    // Once set it stays set, even if the file is deleted or the disk formatted later.
    bool optfile_ = false;  // a raw packet may have made a file of "$opt"
};

// Built once for the whole process. The lengths and seeds of the two files must match those
// FuzzPackets puts into the model, or every run would report a difference.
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
    // The number doubles as the seed of the data written. As 101 is odd, the seeds 1 to 256 give
    // 256 different first bytes, so data left over from another operation can be told apart.
    for (unsigned number = 1; !in.done() && number <= kMostOperations; ++number) run.Step(in, number);
    session.WriteBack();
    session.Stop();
    // Has to follow Stop, because it expects the answer given when the handler is gone.
    run.EndLeftOpen();
    // Locks of files left open went to the lock handler, which keeps them
    // for the whole fuzzing process otherwise.
    host::ClearLockHandlerLog();

    std::vector<uint8_t> image = host::Drive(0).Image();
    d64check::Report report = d64check::Check(image);
    for (const std::string& problem : report.problems) Fail("inconsistent image: " + problem);
    std::vector<std::string> live;
    for (const testkit::DirEntryInfo& entry : testkit::ListDirectory(image)) {
        // Files made by raw packets are not in the model, so they are left out of the comparison.
        if (entry.live && !RawName(entry.name)) live.push_back(entry.name);
    }
    // Brings the names into the order of the map, so the two lists can be compared directly. A
    // name that is on the disk twice makes them differ as well.
    std::sort(live.begin(), live.end());
    std::vector<std::string> expected;
    for (const auto& [name, bytes] : run.files) expected.push_back(name);
    if (live != expected) {
        std::string text;
        for (const std::string& name : live) text += " " + name;
        Fail("the directory holds" + text + ", not the " + std::to_string(expected.size()) + " files written");
        return 0;
    }
    // The problems are already reported above; the chains of an inconsistent image are not
    // followed to compare contents.
    if (!report.ok()) return 0;
    for (const auto& [name, bytes] : run.files) {
        // Reads straight from the image rather than through the handler, so this checks what
        // reached the disk.
        if (testkit::ReadFile(image, name) != bytes) Fail("file " + name + " on the disk is not what was written");
    }
    return 0;
}

}  // namespace fuzzing
