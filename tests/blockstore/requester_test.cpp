// Reading with retries and the requester: the question, who is asked, and
// what each answer does for the rest of the generation.
#include "tests/blockstore/blockstore_fixture.h"

namespace blockstore_test {
namespace {

using namespace ombrel;

// Two blocks that a test makes unreadable.
constexpr int kBad = 400;
constexpr int kOther = 401;

// The packed value has the track in its high byte and the sector in its low byte. Block 400 lies
// 43 past 18/0, which is block 357; with 19 sectors on each of tracks 18 and 19 that gives 20/5,
// so ts is 0x1405.
UBYTE* Get(int block) {
    UWORD ts = Block2TS(UWORD(block));
    return getblock_ts(UBYTE(ts >> 8), UBYTE(ts));
}

using RequesterTest = BlockStoreTest;

struct AnswerCase {
    const char* what;
    std::vector<LONG> answers;
    bool served;       // the slot comes back
    // One round is ten reads, and a question follows a failed round. Retry then ignore is
    // therefore 10 reads, answer 1, 10 more reads, answer 2: 20 attempts and two questions.
    long attempts;     // reads of the failing block
    size_t questions;  // requesters for it
    WORD ignoreall;
    WORD abortall;
    size_t asked_for_next;  // requesters for a second failing block
};

TEST_F(RequesterTest, EachAnswerDecidesTheRead) {
    const AnswerCase cases[] = {
        {"retry, then ignore", {1, 2}, true, 20, 2, 0, 0, 1},
        {"ignore", {2}, true, 10, 1, 0, 0, 1},
        {"ignore all", {3}, true, 10, 1, 1, 0, 0},
        {"abort all", {0}, false, 10, 1, 0, 1, 0},
        {"no requester possible", {-1}, false, 10, 1, 0, 1, 0},
    };
    for (const AnswerCase& c : cases) {
        SCOPED_TRACE(c.what);
        // The flags outlive a case: the last read of the previous one may have set ignoreall or
        // abortall again, and a held answer would suppress the question expected here.
        ResetDisk();
        drive().ResetCounters();
        drive().ClearFaults();
        host::ClearRequestsShown();
        drive().FailReads(kBad, -1);
        drive().FailReads(kOther, -1);
        // The last answer has to repeat once the list runs out: after {1, 2} the question for
        // kOther is again answered with 2, and later the one after the reset too.
        AnswerWith(c.answers);

        UBYTE* slot = Get(kBad);
        EXPECT_EQ(slot != nullptr, c.served);
        EXPECT_EQ(drive().Reads(kBad), c.attempts);
        EXPECT_EQ(host::RequestsShown().size(), c.questions);
        EXPECT_EQ(ignoreall, c.ignoreall);
        EXPECT_EQ(abortall, c.abortall);
        // A failed block is marked -1 whether it was ignored or aborted, so this state alone does
        // not tell if the slot is served.
        EXPECT_EQ(blockstate[kBad], -1);
        if (slot) {
            EXPECT_EQ(slot, diskimage + kBad * 256);
            // Ignored: served as it is from now on, without a new attempt.
            EXPECT_EQ(Get(kBad), slot);
            EXPECT_EQ(drive().Reads(kBad), c.attempts);
        } else {
            // Aborted: never served as it is; tried again, and given up
            // without a question.
            EXPECT_EQ(Get(kBad), nullptr);
            EXPECT_EQ(drive().Reads(kBad), c.attempts + 10);
            EXPECT_EQ(host::RequestsShown().size(), c.questions);
        }

        // A second block of the same generation: the held answers hold.
        host::ClearRequestsShown();
        EXPECT_EQ(Get(kOther) != nullptr, c.served);
        // A held answer replaces the question, not the attempts: the second block still gets its
        // full round of ten reads.
        EXPECT_EQ(drive().Reads(kOther), 10);
        EXPECT_EQ(host::RequestsShown().size(), c.asked_for_next);

        // Until the next reset.
        ResetDisk();
        host::ClearRequestsShown();
        Get(kOther);
        EXPECT_EQ(host::RequestsShown().size(), 1u);
    }
}

TEST_F(RequesterTest, RetryReadsTheBlockOnceItComesGood) {
    // Ten failures use up the first round and bring the question. After Retry two more reads fail
    // and the third succeeds, which makes 13 reads, 12 of them counted as soft errors.
    drive().FailReads(kBad, 12);
    AnswerWith({1});
    UBYTE* slot = Get(kBad);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(BlockNumberIn(slot), kBad);
    EXPECT_EQ(drive().Reads(kBad), 13);
    EXPECT_EQ(blockstate[kBad], 1);
    EXPECT_EQ(host::RequestsShown().size(), 1u);
    EXPECT_EQ(numsofterrors, 12);
}

TEST_F(RequesterTest, NoVolumeMeansNoQuestionAndTheMotorStopsAfterEachAttempt) {
    curdoslist = nullptr;
    // Block 357 is 17 tracks of 21 sectors, hence 18/0. Without a volume the result is the same as
    // for Abort All, and abortall is set although nobody was asked.
    drive().FailReads(357, -1);
    EXPECT_EQ(getblock_ts(18, 0), nullptr);
    EXPECT_EQ(drive().Reads(357), 10);
    EXPECT_EQ(drive().MotorOffs(), 10);
    EXPECT_TRUE(host::RequestsShown().empty());
    EXPECT_EQ(abortall, 1);
}

TEST_F(RequesterTest, HeldAnswersAndTheMissingVolume) {
    struct Case {
        bool volume;
        WORD abortall;
        WORD ignoreall;
        LONG answer;
    };
    // The order of the checks matters: a missing volume gives -1 whatever is held, and abortall
    // wins over ignoreall when both are set. Otherwise the held flag returns the number of its own
    // button, 0 or 3.
    const Case cases[] = {
        {false, 1, 0, -1}, {false, 0, 1, -1}, {true, 1, 1, 0}, {true, 1, 0, 0}, {true, 0, 1, 3},
    };
    for (const Case& c : cases) {
        curdoslist = c.volume ? &entry_ : nullptr;
        abortall = c.abortall;
        ignoreall = c.ignoreall;
        EXPECT_EQ(ErrorRequest(0), c.answer);
    }
    EXPECT_TRUE(host::RequestsShown().empty());
}

TEST_F(RequesterTest, TheQuestionNamesVolumeTrackAndSector) {
    // An image with error codes: blocks 0, 357 and 682 never read.
    std::vector<uint8_t> image = NumberedImage();
    image.resize(host::kImageSizeWithErrors, 0x01);
    for (int b : {0, 357, 682}) image[testkit::kImageSize + b] = 0x05;
    ASSERT_EQ(drive().InsertBytes(image), "");
    ResetDisk();
    // Ignore is not held, so each of the three blocks brings its own question. With Ignore All the
    // second block would be served without one.
    AnswerWith({2});
    struct Case {
        int block;
        const char* where;
    };
    for (const Case& c : {Case{0, "track 1, sector 0."}, Case{357, "track 18, sector 0."},
                          Case{682, "track 35, sector 16."}}) {
        host::ClearRequestsShown();
        EXPECT_NE(Get(c.block), nullptr);
        ASSERT_EQ(host::RequestsShown().size(), 1u);
        const host::Request request = host::RequestsShown()[0];
        EXPECT_EQ(request.title, "Ombrel Error");
        EXPECT_EQ(request.text, std::string("Volume work has a\nread/write error on\n") + c.where);
        // Intuition numbers the buttons from 1 at the left and gives the rightmost one 0. Moving a
        // button here changes the meaning of the answers 0 to 3.
        EXPECT_EQ(request.gadgets, "Retry|Ignore|Ignore All|Abort All");
    }
}

struct SenderCase {
    const char* what;
    UBYTE portflags;
    UBYTE tasktype;
    APTR windowptr;
    bool asked;
};

// The sender's wish is found through its reply port: dpsender, then mp_SigTask, then pr_WindowPtr,
// where -1 means no requesters. It counts only if the port signals a task and that task is a
// process; a plain task has no such field.
TEST_F(RequesterTest, ASenderCanDeclineRequesters) {
    const SenderCase cases[] = {
        {"process without requesters", PA_SIGNAL, NT_PROCESS, reinterpret_cast<APTR>(-1), false},
        {"ordinary process", PA_SIGNAL, NT_PROCESS, nullptr, true},
        {"port that does not signal", PA_IGNORE, NT_PROCESS, reinterpret_cast<APTR>(-1), true},
        {"plain task", PA_SIGNAL, NT_TASK, reinterpret_cast<APTR>(-1), true},
    };
    for (const SenderCase& c : cases) {
        SCOPED_TRACE(c.what);
        ResetDisk();
        drive().ClearFaults();
        drive().FailReads(kBad, -1);
        drive().FailReads(kOther, -1);
        host::ClearRequestsShown();
        AnswerWith({2});
        Process sender{};
        sender.pr_Task.tc_Node.ln_Type = c.tasktype;
        sender.pr_WindowPtr = c.windowptr;
        MsgPort port{};
        port.mp_Flags = c.portflags;
        port.mp_SigTask = &sender.pr_Task;
        // The port and its process live for this pass of the loop, so dpsender must be cleared
        // before they go out of scope.
        dpsender = &port;

        EXPECT_EQ(Get(kBad) != nullptr, c.asked);
        EXPECT_EQ(host::RequestsShown().size(), c.asked ? 1u : 0u);
        // Declining counts as "Abort All", whoever sends the next packet.
        dpsender = nullptr;
        EXPECT_EQ(Get(kOther) != nullptr, c.asked);
        EXPECT_EQ(host::RequestsShown().size(), c.asked ? 2u : 0u);
    }
}

TEST_F(RequesterTest, WithoutIntuitionTheReadIsAbandoned) {
    drive().FailReads(kBad, -1);
    host::FaultPlan plan;
    plan.Fail("OpenLibrary", 1);
    ExecBase* faulty = host::MakeFaultySysBase(&plan);
    IExec = faulty->MainInterface;
    EXPECT_EQ(Get(kBad), nullptr);
    // Shows that the failing OpenLibrary call was reached, so the null slot is not due to
    // something else.
    EXPECT_TRUE(plan.Fired());
    EXPECT_EQ(abortall, 1);
    // The real interface goes back before the faulty one is freed; otherwise IExec would point to
    // freed memory.
    IExec = host::Exec();
    host::FreeFaultySysBase(faulty);
    EXPECT_TRUE(host::RequestsShown().empty());
}

}  // namespace
}  // namespace blockstore_test
