// Fault injection: a fault plan, and system bases whose interfaces forward
// to the real ones except for the calls the plan fails.
#include <cstdarg>
#include <utility>

#include "host/device_base.h"
#include "host/system.h"
#include "host/text_format.h"

namespace host {

// Counts calls by name under one mutex and decides from the rules set for those names which calls
// fail. The wrapper classes ask for that decision before they forward a call. MakeFaultySysBase
// puts a FaultyExec into a new ExecBase, and code that fetches its DOS, utility and intuition
// interfaces through that exec gets them wrapped with the same plan. The plan is held by bare
// pointer, so it must outlive the base and the wrappers. Wrappers go back through DropInterface,
// which deletes them and releases the real interface underneath.
void FaultPlan::Fail(const std::string& name, long n, bool always) {
    std::lock_guard<std::mutex> guard(lock_);
    // Replaces an earlier rule but leaves the call count as it is. Set after five calls, n = 3 no
    // longer fires, unless always is set, when the sixth call fails.
    rules_[name] = Rule{n, always};
}

// A name has one group at most, the last one set. Groups share the rule and count maps with names,
// so Fail takes a group as well: with AllocVec and CreateMsgPort both in group "mem" and n = 3,
// the third call of the two kinds together fails.
void FaultPlan::CountAs(const std::string& name, const std::string& group) {
    std::lock_guard<std::mutex> guard(lock_);
    groups_[name] = group;
}

bool FaultPlan::ShouldFail(const std::string& name) {
    std::lock_guard<std::mutex> guard(lock_);
    // Counts the call under key and says whether key's rule picks it.
    auto countAndCheck = [this](const std::string& key) {
        // Counted before the rule is looked up, so Calls also reports names without a rule and
        // calls that were failed. The first call is number 1.
        long count = ++calls_[key];
        auto rule = rules_.find(key);
        if (rule == rules_.end() || rule->second.n < 1) return false;
        // With n = 3, only call 3 fails; with always set, calls 3, 4, 5 and onwards do.
        return count == rule->second.n || (rule->second.always && count > rule->second.n);
    };
    bool fail = countAndCheck(name);
    auto group = groups_.find(name);
    // The group is counted even when the name's own rule has already failed the call; skipping it
    // then would shift the group's later numbers.
    if (group != groups_.end() && countAndCheck(group->second)) fail = true;
    if (fail) fired_ = true;
    return fail;
}

long FaultPlan::Calls(const std::string& name) const {
    std::lock_guard<std::mutex> guard(lock_);
    // A lookup with find adds no entry for a name that was never called.
    auto it = calls_.find(name);
    return it == calls_.end() ? 0 : it->second;
}

bool FaultPlan::Fired() const {
    std::lock_guard<std::mutex> guard(lock_);
    return fired_;
}

namespace {

// What every decorator holds, so DropInterface can tell its own wrappers
// from interfaces it does not own.
struct FaultyWrapper {
    FaultyWrapper(Interface* inner, FaultPlan* plan) : inner(inner), plan(plan) {}
    virtual ~FaultyWrapper() = default;
    // What the real GetInterface returned; DropInterface hands it back to the real exec.
    Interface* inner;
    FaultPlan* plan;
};

// Calls that free, unlock or send a packet forward without asking the plan, so they are neither
// counted nor failed and cleanup still reaches the real library.
class FaultyDos final : public DOSIFace, public FaultyWrapper {
public:
    FaultyDos(DOSIFace* real, FaultPlan* plan) : FaultyWrapper(real, plan), real_(real) {
        Data_LibBase = real->Data_LibBase;
    }

    APTR AllocDosObject(ULONG type, const void* tags) override {
        if (plan->ShouldFail("AllocDosObject")) return nullptr;
        return real_->AllocDosObject(type, tags);
    }

    APTR AllocDosObjectTags(ULONG type, SIPTR tag1, ...) override {
        if (plan->ShouldFail("AllocDosObjectTags")) return nullptr;
        // Varargs cannot be passed on as such: collect the pairs and hand
        // them over as fixed arguments, the rest TAG_END.
        SIPTR tags[kMaxTagWords] = {};
        tags[0] = tag1;
        va_list args;
        va_start(args, tag1);
        // Even slots hold tags, odd slots their values. For A, 1, TAG_END the first pass fills
        // slots 1 and 2 and the loop stops at i = 2. Reading past the caller's TAG_END would be
        // undefined. The last possible pass is i = 30, which fills slots 31 and 32.
        for (size_t i = 0; tags[i] != SIPTR(TAG_END) && i + 2 < kMaxTagWords; i += 2) {
            tags[i + 1] = va_arg(args, SIPTR);
            tags[i + 2] = va_arg(args, SIPTR);
        }
        va_end(args);
        // With 17 pairs, slot 32 has received the seventeenth tag, which this overwrites.
        tags[kMaxTagWords - 1] = SIPTR(TAG_END);  // more pairs than fit are cut off
        return CallWithTags(type, tags, std::make_index_sequence<kMaxTagWords>{});
    }

    void FreeDosObject(ULONG type, APTR object) override { real_->FreeDosObject(type, object); }

    DosList* AttemptLockDosList(ULONG flags) override {
        if (plan->ShouldFail("AttemptLockDosList")) return nullptr;
        return real_->AttemptLockDosList(flags);
    }

    void UnLockDosList(ULONG flags) override { real_->UnLockDosList(flags); }

    LONG AddDosEntry(DosList* entry) override {
        if (plan->ShouldFail("AddDosEntry")) return 0;
        return real_->AddDosEntry(entry);
    }

    LONG NonBlockingModifyDosEntry(DosList* entry, LONG mode, APTR arg1, APTR arg2) override {
        if (plan->ShouldFail("NonBlockingModifyDosEntry")) return 0;
        return real_->NonBlockingModifyDosEntry(entry, mode, arg1, arg2);
    }

    SIPTR DoPkt(MsgPort* port, LONG action, SIPTR arg1, SIPTR arg2, SIPTR arg3, SIPTR arg4,
                SIPTR* res2) override {
        return real_->DoPkt(port, action, arg1, arg2, arg3, arg4, res2);
    }

private:
    // Up to 16 tag pairs and the final TAG_END.
    static constexpr size_t kMaxTagWords = 33;

    // Expands to one call with tags[0] to tags[32] as separate arguments, so the length is fixed
    // at compile time whatever the caller passed.
    template <size_t... I>
    APTR CallWithTags(ULONG type, const SIPTR* tags, std::index_sequence<I...>) {
        return real_->AllocDosObjectTags(type, tags[I]...);
    }

    DOSIFace* real_;
};

// No call here asks the plan, so a rule naming one of them has no effect.
class FaultyUtility final : public UtilityIFace, public FaultyWrapper {
public:
    FaultyUtility(UtilityIFace* real, FaultPlan* plan) : FaultyWrapper(real, plan), real_(real) {
        Data_LibBase = real->Data_LibBase;
    }

    LONG Stricmp(CONST_STRPTR a, CONST_STRPTR b) override { return real_->Stricmp(a, b); }

    // The real SNPrintf is this same formatter; varargs cannot be passed on.
    LONG SNPrintf(STRPTR buffer, LONG size, CONST_STRPTR format, ...) override {
        va_list args;
        va_start(args, format);
        LONG n = FormatIntoBuffer(buffer, size, format, args);
        va_end(args);
        return n;
    }

private:
    UtilityIFace* real_;
};

class FaultyIntuition final : public IntuitionIFace, public FaultyWrapper {
public:
    FaultyIntuition(IntuitionIFace* real, FaultPlan* plan) : FaultyWrapper(real, plan), real_(real) {
        Data_LibBase = real->Data_LibBase;
    }

    LONG EasyRequestArgs(Window* window, const EasyStruct* easyStruct, ULONG* idcmp,
                         const RAWARG* args) override {
        return real_->EasyRequestArgs(window, easyStruct, idcmp, args);
    }

private:
    IntuitionIFace* real_;
};

// Not a FaultyWrapper: it belongs to the ExecBase that holds it, not to a GetInterface caller.
class FaultyExec final : public ExecIFace {
public:
    FaultyExec(ExecIFace* real, FaultPlan* plan) : real_(real), plan_(plan) { Data_LibBase = real->Data_LibBase; }

    APTR AllocVec(ULONG size, ULONG flags) override {
        if (plan_->ShouldFail("AllocVec")) return nullptr;
        return real_->AllocVec(size, flags);
    }
    void FreeVec(APTR memory) override { real_->FreeVec(memory); }
    void CopyMem(const void* source, void* dest, ULONG size) override { real_->CopyMem(source, dest, size); }

    void NewList(List* list) override { real_->NewList(list); }
    void AddHead(List* list, Node* node) override { real_->AddHead(list, node); }
    void AddTail(List* list, Node* node) override { real_->AddTail(list, node); }
    void Remove(Node* node) override { real_->Remove(node); }
    Node* RemHead(List* list) override { return real_->RemHead(list); }

    Task* FindTask(CONST_STRPTR name) override { return real_->FindTask(name); }
    BYTE AllocSignal(BYTE signalNum) override {
        // Signal number 0 is valid, so failure is -1.
        if (plan_->ShouldFail("AllocSignal")) return -1;
        return real_->AllocSignal(signalNum);
    }
    void FreeSignal(BYTE signalNum) override { real_->FreeSignal(signalNum); }
    void Signal(Task* task, ULONG signals) override { real_->Signal(task, signals); }
    ULONG SetSignal(ULONG newSignals, ULONG signalMask) override { return real_->SetSignal(newSignals, signalMask); }
    ULONG Wait(ULONG signalMask) override { return real_->Wait(signalMask); }

    MsgPort* CreateMsgPort() override {
        if (plan_->ShouldFail("CreateMsgPort")) return nullptr;
        return real_->CreateMsgPort();
    }
    void DeleteMsgPort(MsgPort* port) override { real_->DeleteMsgPort(port); }
    void PutMsg(MsgPort* port, Message* message) override { real_->PutMsg(port, message); }
    Message* GetMsg(MsgPort* port) override { return real_->GetMsg(port); }
    void ReplyMsg(Message* message) override { real_->ReplyMsg(message); }
    Message* WaitPort(MsgPort* port) override { return real_->WaitPort(port); }
    void AddPort(MsgPort* port) override { real_->AddPort(port); }
    void RemPort(MsgPort* port) override { real_->RemPort(port); }
    MsgPort* FindPort(CONST_STRPTR name) override { return real_->FindPort(name); }

    Library* OpenLibrary(CONST_STRPTR name, ULONG version) override {
        if (plan_->ShouldFail("OpenLibrary")) return nullptr;
        return real_->OpenLibrary(name, version);
    }
    void CloseLibrary(Library* library) override { real_->CloseLibrary(library); }

    Interface* GetInterface(Library* library, CONST_STRPTR name, ULONG version, APTR tags) override {
        // Decided before the real call, so a failed request leaves nothing to drop.
        if (plan_->ShouldFail("GetInterface")) return nullptr;
        Interface* inner = real_->GetInterface(library, name, version, tags);
        if (!inner) return nullptr;
        // Handing out the real exec would let the caller's later calls bypass the plan.
        if (inner == real_) return this;  // exec's own interface: this one
        // Each successful request makes a new wrapper, even for the same inner interface, so each
        // needs its own DropInterface.
        if (auto* dos = dynamic_cast<DOSIFace*>(inner)) return new FaultyDos(dos, plan_);
        if (auto* utility = dynamic_cast<UtilityIFace*>(inner)) return new FaultyUtility(utility, plan_);
        if (auto* intuition = dynamic_cast<IntuitionIFace*>(inner)) return new FaultyIntuition(intuition, plan_);
        // Other kinds of interface are returned unwrapped, and the plan cannot fail their calls.
        return inner;
    }

    void DropInterface(Interface* interface) override {
        // This object must survive a drop, since the base still points to it.
        if (!interface || interface == this) return;
        if (auto* wrapper = dynamic_cast<FaultyWrapper*>(interface)) {
            // Read before the delete, which destroys the wrapper holding it.
            Interface* inner = wrapper->inner;
            delete interface;
            real_->DropInterface(inner);
            return;
        }
        real_->DropInterface(interface);
    }

    IORequest* CreateIORequest(MsgPort* replyPort, ULONG size) override {
        if (plan_->ShouldFail("CreateIORequest")) return nullptr;
        return real_->CreateIORequest(replyPort, size);
    }
    void DeleteIORequest(IORequest* request) override { real_->DeleteIORequest(request); }
    BYTE OpenDevice(CONST_STRPTR name, ULONG unit, IORequest* request, ULONG flags) override {
        if (plan_->ShouldFail("OpenDevice")) {
            // The error goes into the request as well as the result, so a caller checking either
            // one sees the failure.
            if (request) request->io_Error = IOERR_OPENFAIL;
            return IOERR_OPENFAIL;
        }
        return real_->OpenDevice(name, unit, request, flags);
    }
    void CloseDevice(IORequest* request) override { real_->CloseDevice(request); }
    // Transfers are failed by the devices' own fault controls, not here.
    BYTE DoIO(IORequest* request) override { return real_->DoIO(request); }
    void SendIO(IORequest* request) override { real_->SendIO(request); }
    IORequest* CheckIO(IORequest* request) override { return real_->CheckIO(request); }
    LONG AbortIO(IORequest* request) override { return real_->AbortIO(request); }
    BYTE WaitIO(IORequest* request) override { return real_->WaitIO(request); }

private:
    ExecIFace* real_;
    FaultPlan* plan_;
};

}  // namespace

ExecBase* MakeFaultySysBase(FaultPlan* plan) {
    auto* base = new ExecBase;
    // A copy of the real base's library node, so later changes to one do not show in the other.
    base->LibNode = SysBase()->LibNode;
    base->MainInterface = new FaultyExec(Exec(), plan);
    return base;
}

void FreeFaultySysBase(ExecBase* base) {
    if (!base) return;
    // Deletes the FaultyExec only; the real exec it forwards to is left alone.
    delete base->MainInterface;
    delete base;
}

}  // namespace host
