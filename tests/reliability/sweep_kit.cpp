/*
 * Sends file operations to a handler session and keeps two records beside them: the answer to each
 * step, and a model of the contents the disk owes. Create, Append and Rename take the names they
 * touch out of the model before the first packet and put a file back only after full success, so a
 * half-done change promises nothing. Append and Rename carry a file forward only if Files()
 * already held it. Workloads() pairs starting images with matching models and steps, and the
 * checks at the end compare answers and images with what is owed.
 */
#include "tests/reliability/sweep_kit.h"

#include "fuzz/fuzz_targets.h"
#include "host/disk_device.h"
#include "tests/support/d64_image.h"
#include "tests/support/name_walk.h"

namespace sweep {

namespace {

// ADD_FAILURE is not fatal, so the helper that reported carries on after the message.
void ToTest(const std::string& message) { ADD_FAILURE() << message; }

}  // namespace

// The last term keeps the pattern from repeating every 256 bytes: with seed 1, byte 0 is 53 and
// byte 256 is 56. Sums wrap at 256, so seeds that differ by a multiple of 256 give the same bytes.
std::vector<uint8_t> Data(size_t length, unsigned seed) {
    std::vector<uint8_t> data(length);
    for (size_t i = 0; i < length; ++i) data[i] = uint8_t(i * 29 + seed * 53 + (i >> 8) * 3);
    return data;
}

// The sink goes in after the base fixture is up, and TearDown() takes it out before the base goes
// down.
void SweepTest::SetUp() {
    HandlerTest::SetUp();
    fuzzing::SetFailureSink(ToTest);
}

void SweepTest::TearDown() {
    fuzzing::SetFailureSink(nullptr);
    HandlerTest::TearDown();
}

// ---- Ops --------------------------------------------------------------------------

void Ops::Log(const std::string& what) {
    // Taken first, so that the recorded answer is the packet's own whatever Sync() or the hook
    // does afterwards.
    const host::PacketResult last = dos_.Last();
    answers_.push_back({what, last.res1, last.res2});
    // Whatever the fault did to the change, the names of the table are
    // found as a walk over it finds them.
    session_.Sync();
    std::string wrong = testkit::NameIndexDisagreement();
    if (!wrong.empty()) ADD_FAILURE() << what << ": " << wrong;
    // Runs last, when the answer is stored and the names are compared. The test is needed because
    // calling an empty std::function throws.
    if (afterPacket) afterPacket();
}

// Unlike Log(), this takes the answer from the caller and neither syncs nor compares the name
// index.
void Ops::Note(const std::string& what, SIPTR res1, SIPTR res2) {
    answers_.push_back({what, res1, res2});
    if (afterPacket) afterPacket();
}

bool Ops::Create(const std::string& name, const std::vector<uint8_t>& data) {
    // Opening for output gives up the old contents, so they are no longer owed even if a later
    // packet fails.
    files_.erase(name);
    FileHandle* fh = dos_.Open(name, ACTION_FINDOUTPUT);
    Log("create " + name);
    if (fh == nullptr) return false;
    // Empty data sends no write; the count of 0 then equals the size, and a good close alone makes
    // the file whole.
    SIPTR wrote = data.empty() ? 0 : dos_.Write(fh, data.data(), SIPTR(data.size()));
    if (!data.empty()) Log("write " + name);
    bool closed = dos_.Close(fh);
    Log("close " + name);
    if (!closed) dos_.FreeHandle(fh);
    bool whole = closed && wrote == SIPTR(data.size());
    if (whole) files_[name] = data;
    return whole;
}

bool Ops::Append(const std::string& name, const std::vector<uint8_t>& data) {
    auto known = files_.find(name);
    // Contents and flag are copied out now because the erase below invalidates the iterator. An
    // append to a file the model did not know returns false even if its bytes went in, since the
    // full contents are unknown.
    std::vector<uint8_t> before = known == files_.end() ? std::vector<uint8_t>() : known->second;
    bool wasKnown = known != files_.end();
    files_.erase(name);
    FileHandle* fh = dos_.Open(name, ACTION_FINDUPDATE);
    Log("open " + name);
    if (fh == nullptr) return false;
    SIPTR at = dos_.Seek(fh, 0, OFFSET_END);
    Log("seek " + name);
    // After a failed seek nothing is sent, and -1 can never equal the data size. Logging a write
    // then would record the seek's answer a second time.
    SIPTR wrote = at < 0 ? -1 : dos_.Write(fh, data.data(), SIPTR(data.size()));
    if (at >= 0) Log("write " + name);
    bool closed = dos_.Close(fh);
    Log("close " + name);
    if (!closed) dos_.FreeHandle(fh);
    bool whole = closed && wasKnown && wrote == SIPTR(data.size());
    if (whole) {
        before.insert(before.end(), data.begin(), data.end());
        files_[name] = before;
    }
    return whole;
}

bool Ops::Rename(const std::string& from, const std::string& to) {
    auto known = files_.find(from);
    std::vector<uint8_t> data = known == files_.end() ? std::vector<uint8_t>() : known->second;
    bool wasKnown = known != files_.end();
    // Both names go, since a failed rename leaves open what either holds; on failure neither is
    // put back.
    files_.erase(from);
    files_.erase(to);
    bool renamed = dos_.Rename(from, to);
    Log("rename " + from);
    if (renamed && wasKnown) files_[to] = data;
    return renamed;
}

// The iterator found here is used again after the packets, so an afterPacket hook must not erase
// this file from Files().
bool Ops::Overwrite(const std::string& name, size_t offset, const std::vector<uint8_t>& data) {
    auto known = files_.find(name);
    FileHandle* fh = dos_.Open(name, ACTION_FINDUPDATE);
    Note("open " + name, fh ? DOSTRUE : 0, dos_.LastError());
    // The model entry stays: no byte was sent, so the old contents are still owed.
    if (!fh) return false;
    SIPTR at = dos_.Seek(fh, SIPTR(offset), OFFSET_BEGINNING);
    SIPTR wrote = at < 0 ? -1 : dos_.Write(fh, data.data(), SIPTR(data.size()));
    bool closed = dos_.Close(fh);
    if (!closed) dos_.FreeHandle(fh);
    // One answer stands for seek, write and close: the count is the write's, the error is what
    // LastError() holds after the close.
    Note("overwrite " + name, wrote, dos_.LastError());
    bool done = closed && at >= 0 && wrote == SIPTR(data.size());
    if (known == files_.end()) return done;
    if (!done) {
        files_.erase(known);
        return false;
    }
    std::vector<uint8_t>& content = known->second;
    // Growing first keeps the copy in bounds: 20 bytes at offset 290 of a 300-byte file make it
    // 310.
    if (content.size() < offset + data.size()) content.resize(offset + data.size());
    std::copy(data.begin(), data.end(), content.begin() + long(offset));
    return true;
}

bool Ops::Delete(const std::string& name) {
    // Forgotten even if the delete fails; the model then claims neither that the file is there nor
    // that it is gone.
    files_.erase(name);
    bool deleted = dos_.Delete(name);
    Log("delete " + name);
    return deleted;
}

bool Ops::Format(const std::string& name) {
    files_.clear();
    bool inhibited = dos_.Inhibit(true);
    Log("inhibit");
    bool formatted = dos_.Format(name);
    if (formatted) {
        // A format that answers success has put its name and an empty
        // directory on the disk in the drive.
        const std::vector<uint8_t> image = host::Drive(0).Image();
        // Track 18, sector 0 holds the disk name from byte 144 on.
        EXPECT_EQ(testkit::FromPetscii(image.data() + testkit::Ts2Offset(18, 0) + 144), name) << "format";
        for (const auto& entry : testkit::ListDirectory(image)) EXPECT_FALSE(entry.live) << "format left " << entry.name;
    }
    // Logged only after the image was examined, because the hook in Log() may change the disk.
    Log("format");
    // Sent even when the format failed, so that the drive is not left inhibited for the next
    // steps.
    bool released = dos_.Inhibit(false);
    Log("release");
    return inhibited && formatted && released;
}

bool Ops::Read(const std::string& name, std::vector<uint8_t>* data) {
    // The limit passed below, 683 blocks of 254 data bytes or 173482, is more than a file on a
    // 35-track disk can reach.
    SIPTR error = 0;
    *data = fuzzing::ReadAll(dos_, name, 683 * 254, &error);
    // A failed read and an empty file both give 0 here; only the error tells them apart.
    Note("read " + name, error == 0 ? SIPTR(data->size()) : 0, error);
    return error == 0;
}

// ---- Workloads ----------------------------------------------------------------------

std::vector<Workload> Workloads() {
    std::vector<Workload> all;
    {
        Workload w{"format", {}, {}, {}};
        testkit::ImageBuilder disk(testkit::BlankImage("before"));
        w.files = {{"a", Data(300, 1)}, {"b", Data(10, 2)}};
        for (auto& [name, data] : w.files) disk.AddFile(name, data);
        w.image = disk.image();
        w.steps = {[](Ops& ops) { ops.Format("fresh"); }, [](Ops& ops) { ops.Create("new", Data(300, 3)); }};
        all.push_back(w);
    }
    {
        Workload w{"small files", testkit::BlankImage("small"), {}, {}};
        // Sizes around the 254 data bytes of a block: 254 fills one, 255 starts a second, 508
        // fills two.
        for (size_t size : {0, 1, 254, 255, 508}) {
            w.steps.push_back([size](Ops& ops) { ops.Create('f' + std::to_string(size), Data(size, unsigned(size))); });
        }
        all.push_back(w);
    }
    {
        Workload w{"append rename delete", {}, {}, {}};
        testkit::ImageBuilder disk(testkit::BlankImage("change"));
        w.files = {{"keep", Data(300, 4)}, {"old", Data(600, 5)}, {"gone", Data(100, 6)}, {"stay", Data(800, 7)}};
        // The list fixes the order of the directory entries; walking the map would add them
        // alphabetically.
        for (const char* name : {"keep", "old", "gone", "stay"}) disk.AddFile(name, w.files[name]);
        w.image = disk.image();
        // "keep" goes from 300 to 600 bytes: the append first fills its second block, which holds
        // 46, then needs a third.
        w.steps = {[](Ops& ops) { ops.Append("keep", Data(300, 8)); },
                   [](Ops& ops) { ops.Rename("old", "new"); },
                   [](Ops& ops) { ops.Delete("gone"); }};
        all.push_back(w);
    }
    {
        // Eight blocks left: the new file takes them and the disk is full.
        Workload w{"fill the disk", {}, {}, {}};
        testkit::ImageBuilder disk(testkit::BlankImage("full"));
        w.files = {{"big", Data(656 * 254, 9)}};
        disk.AddFile("big", w.files["big"]);
        w.image = disk.image();
        // Ten blocks are two more than are left, so Create() cannot come out whole and "filler"
        // stays out of the model.
        w.steps = {[](Ops& ops) { ops.Create("filler", Data(10 * 254, 10)); }};
        all.push_back(w);
    }
    {
        Workload w{"144 entries", {}, {}, {}};
        testkit::ImageBuilder disk(testkit::BlankImage("many"));
        // Files f0 to f142 of 0, 1 or 2 bytes leave one of the 144 entries: "last" takes it and
        // "over" finds none.
        for (int i = 0; i < 143; ++i) {
            std::string name = 'f' + std::to_string(i);
            w.files[name] = Data(size_t(i % 3), unsigned(i));
            disk.AddFile(name, w.files[name]);
        }
        w.image = disk.image();
        w.steps = {[](Ops& ops) { ops.Create("last", Data(1, 11)); },
                   [](Ops& ops) { ops.Create("over", Data(1, 12)); }};
        all.push_back(w);
    }
    return all;
}

// ---- Checks -------------------------------------------------------------------------

bool DocumentedUnderFaults(SIPTR res2) {
    switch (res2) {
        case 0:
        case ERROR_OBJECT_NOT_FOUND:
        case ERROR_NOT_A_DOS_DISK:
        case ERROR_NO_DISK:
        case ERROR_DEVICE_NOT_MOUNTED:
        case ERROR_DISK_FULL:
        case 296:
            return true;
        default:
            // ERROR_SEEK_ERROR ends up here too; ExpectDocumented() lets it pass only for a seek
            // that worked.
            return false;
    }
}

void ExpectDocumented(const Ops& ops, const std::string& label) {
    for (const Ops::Answer& answer : ops.Answers()) {
        // A seek that worked answers the old position with 219.
        bool seeked = answer.what.rfind("seek", 0) == 0 && answer.res1 >= 0 && answer.res2 == ERROR_SEEK_ERROR;
        EXPECT_TRUE(seeked || DocumentedUnderFaults(answer.res2))
            << label << ": " << answer.what << " answered " << answer.res1 << ", " << answer.res2;
    }
}

std::string Problems(const std::vector<uint8_t>& image) {
    std::string text;
    // Each problem brings its own leading line break, so the text is empty exactly when the
    // checker found nothing.
    for (const std::string& problem : testkit::CheckImage(image)) text += "\n  " + problem;
    return text;
}

std::vector<std::string> MissingFiles(const std::vector<uint8_t>& image,
                                      const std::map<std::string, std::vector<uint8_t>>& files) {
    std::vector<std::string> missing;
    for (const auto& [name, data] : files) {
        // Caught file by file, so one lost file does not hide the others. Files on the image that
        // the model lacks are not reported.
        try {
            std::vector<uint8_t> found = testkit::ReadFile(image, name);
            if (found != data)
                missing.push_back("file " + name + " has " + std::to_string(found.size()) + " bytes unlike the " +
                                  std::to_string(data.size()) + " written back before");
        } catch (const std::exception& error) {
            missing.push_back("file " + name + " written back before is lost: " + error.what());
        }
    }
    return missing;
}

void ExpectFiles(const std::vector<uint8_t>& image, const std::map<std::string, std::vector<uint8_t>>& files,
                 const std::string& label) {
    for (const std::string& problem : MissingFiles(image, files)) ADD_FAILURE() << label << ": " << problem;
}

}  // namespace sweep
