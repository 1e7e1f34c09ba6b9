// Name lookups through packets while the directory changes in every way a
// client can change it: the handler's name index keeps up with each.
#include <gtest/gtest.h>

#include <functional>

#include "tests/packets/packet_kit.h"

namespace packettest {
namespace {

using testkit::ImageBuilder;

// Found and PatchImage report through gtest, so a fatal assertion inside PatchImage leaves only
// that helper and the test calling it runs on.
class NameLookupTest : public PacketTest {
protected:
    // What Lock(name) then Read finds: the file's text, or "" for none.
    std::string Found(const std::string& name) {
        BPTR lock = dos().Lock(name);
        // A file without bytes would give "" too, so every file these tests look for holds at
        // least one byte.
        if (!lock) return "";
        dos().UnLock(lock);
        std::vector<uint8_t> data = ReadWhole(name);
        return std::string(data.begin(), data.end());
    }
    // Writes the bytes at `offset` of the raw image.
    void PatchImage(size_t offset, const std::vector<uint8_t>& bytes) {
        FileHandle* raw = dos().Open("$d64", ACTION_FINDUPDATE);
        ASSERT_NE(raw, nullptr);
        // Seek answers the position before the move, which is 0 on a handle just opened, whatever
        // the offset.
        ASSERT_EQ(dos().Seek(raw, SIPTR(offset), OFFSET_BEGINNING), 0);
        ASSERT_EQ(dos().Write(raw, bytes.data(), SIPTR(bytes.size())), SIPTR(bytes.size()));
        // The close makes the handler take the disk in again, so a patched name counts for lookups
        // from here on.
        ASSERT_TRUE(dos().Close(raw));
    }
};

// Contents go in byte for byte; only names are turned into PETSCII.
std::vector<uint8_t> Text(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

TEST_F(NameLookupTest, EveryChangeOfTheDirectoryIsSeenByTheNextLookup) {
    ImageBuilder first(testkit::BlankImage("first"));
    first.AddFile("alpha", "a");
    first.AddFile("Beta", "B");
    first.AddFile("beta", "b");  // a twin: "beta" finds the first of the two
    first.AddFile("gone", "g");
    // The slot still carries the name, so a later file called "gone" must be found past it.
    first.Entry(3)[2] = 0;  // deleted, name kept
    ImageBuilder second(testkit::BlankImage("second"));
    second.AddFile("other", "o");
    StartOn(first.image());
    // Directory slots are 32 bytes with the name from byte 5: this is slot 1, "Beta". Patching in
    // "zeta", also four letters, leaves the fill after it intact.
    const size_t betaName = testkit::Ts2Offset(18, 1) + 32 + 5;

    // The steps share one handler and build on each other: "gone" reads "c" because "gamma" became
    // "delta" and then "gone". "The first disk back" inserts the builder's untouched image, so the
    // deleted "alpha" is there again.
    struct Step {
        const char* what;
        std::function<void()> change;
        std::vector<std::pair<std::string, std::string>> finds;  // name, text ("" none)
    } steps[] = {
        {"insertion", [] {}, {{"ALPHA", "a"}, {"beta", "B"}, {"gone", ""}}},
        {"create", [&] { WriteWhole("gamma", Text("c")); }, {{"Gamma", "c"}}},
        {"rename", [&] { ASSERT_TRUE(dos().Rename("gamma", "Delta")); }, {{"gamma", ""}, {"delta", "c"}}},
        {"rename onto a twin's name", [&] { ASSERT_TRUE(dos().Rename("delta", "gone")); },
         {{"delta", ""}, {"GONE", "c"}}},
        {"delete", [&] { ASSERT_TRUE(dos().Delete("alpha")); }, {{"alpha", ""}, {"beta", "B"}}},
        {"a name patched through the raw image", [&] { PatchImage(betaName, testkit::ToPetscii("zeta")); },
         {{"zeta", "B"}, {"beta", "b"}}},
        {"compaction", [&] { ASSERT_EQ(Found("$opt"), ""); }, {{"zeta", "B"}, {"beta", "b"}, {"gone", "c"}}},
        {"relabel", [&] { ASSERT_TRUE(dos().Relabel("renamed")); }, {{"zeta", "B"}}},
        {"another disk", [&] { SwapDisk(second.image()); }, {{"zeta", ""}, {"other", "o"}}},
        {"the first disk back", [&] { SwapDisk(first.image()); }, {{"other", ""}, {"beta", "B"}, {"alpha", "a"}}},
        {"the image replaced through $d64", [&] { PatchImage(0, second.image()); }, {{"alpha", ""}, {"OTHER", "o"}}},
        {"format",
         [&] {
             // The format runs while the handler is inhibited; the release then reads the disk
             // afresh.
             ASSERT_TRUE(dos().Inhibit(true));
             ASSERT_TRUE(dos().Format("blank"));
             ASSERT_TRUE(dos().Inhibit(false));
         },
         {{"other", ""}}},
        {"create on the blank disk", [&] { WriteWhole("Other", Text("new")); }, {{"other", "new"}}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.change();
        // NameIndexHolds looks at the handler's own tables instead of sending a packet, so the
        // handler has to catch up first.
        Sync();
        EXPECT_TRUE(ombrel::NameIndexHolds());
        for (const auto& [name, text] : step.finds) EXPECT_EQ(Found(name), text) << name;
    }
}

}  // namespace
}  // namespace packettest
