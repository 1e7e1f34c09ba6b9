// Hosted exec: the system base, libraries and their interfaces.
#include <cstring>

#include "host/device_base.h"
#include "host/exec_internal.h"
#include "host/system.h"

namespace host {
namespace {

// Serves the system base and a fixed set of libraries, all built on first use and kept until the
// program ends. A caller opens a library by name, which raises its open count, then passes the
// returned pointer to GetInterface to get the object it makes calls on. The exec interface is one
// shared object, while the other libraries get theirs from a New...Interface function, and
// DropInterface deletes those.
constexpr UWORD kLibraryVersion = 54;

struct HostLibraries {
    std::mutex lock;  // guards the open counts
    Library exec{};
    Library dos{};
    Library utility{};
    Library intuition{};
};

// Keeps the pointer to name without copying the text, so name must outlive the library; the
// callers pass string literals.
void InitLibrary(Library* library, const char* name) {
    library->lib_Node.ln_Type = NT_LIBRARY;
    library->lib_Node.ln_Name = const_cast<char*>(name);
    library->lib_Version = kLibraryVersion;
}

// Initialising a function-local static is thread-safe, so the first callers may race. The object
// is never deleted, which keeps library pointers valid even while other statics are destroyed at
// exit.
HostLibraries& Libraries() {
    static auto* libraries = [] {
        auto* l = new HostLibraries;
        InitLibrary(&l->exec, "exec.library");
        InitLibrary(&l->dos, "dos.library");
        InitLibrary(&l->utility, "utility.library");
        InitLibrary(&l->intuition, "intuition.library");
        return l;
    }();
    return *libraries;
}

// The match is exact, including case and the ".library" ending. It needs no lock, as names are not
// changed after Libraries has built them.
Library* LibraryNamed(const char* name) {
    HostLibraries& l = Libraries();
    for (Library* library : {&l.exec, &l.dos, &l.utility, &l.intuition}) {
        if (std::strcmp(library->lib_Node.ln_Name, name) == 0) return library;
    }
    return nullptr;
}

struct HostSystem {
    HostExec exec;
    ExecBase base{};
};

HostSystem& System() {
    static auto* system = [] {
        auto* s = new HostSystem;
        // This copies the library node as it is now; later opens and closes of exec count in
        // Libraries().exec, not in this copy.
        s->base.LibNode = Libraries().exec;
        s->base.MainInterface = &s->exec;
        s->exec.Data_LibBase = &Libraries().exec;
        return s;
    }();
    return *system;
}

}  // namespace

ExecBase* SysBase() { return &System().base; }
ExecIFace* Exec() { return &System().exec; }

Library* HostExec::OpenLibrary(CONST_STRPTR name, ULONG version) {
    if (!name) return nullptr;
    Library* library = LibraryNamed(name);
    // The version asked for is a minimum: 0, 50 or 54 succeeds, 55 gets null and leaves the count
    // alone.
    if (!library || version > library->lib_Version) return nullptr;
    std::lock_guard<std::mutex> guard(Libraries().lock);
    ++library->lib_OpenCnt;
    return library;
}

void HostExec::CloseLibrary(Library* library) {
    if (!library) return;
    std::lock_guard<std::mutex> guard(Libraries().lock);
    // The count stops at 0, so an extra close cannot wrap it round. Reaching 0 frees nothing.
    if (library->lib_OpenCnt > 0) --library->lib_OpenCnt;
}

// Unlike in OpenLibrary, version must match exactly: it is the interface's version, 1, not the
// library's 54. The library is recognised by address, so only a pointer to one of the shared
// objects yields an interface.
Interface* HostExec::GetInterface(Library* library, CONST_STRPTR name, ULONG version, APTR tags) {
    if (!library || !name || std::strcmp(name, "main") != 0 || version != 1) return nullptr;
    HostLibraries& l = Libraries();
    Interface* interface = nullptr;
    if (library == &l.exec) {
        interface = Exec();  // shared; DropInterface leaves it alone
    } else if (library == &l.dos) {
        interface = NewDosInterface();
    } else if (library == &l.utility) {
        interface = NewUtilityInterface();
    } else if (library == &l.intuition) {
        interface = NewIntuitionInterface();
    }
    if (interface) interface->Data_LibBase = library;
    return interface;
}

void HostExec::DropInterface(Interface* interface) {
    // The exec interface is a member of HostSystem, not a heap object of its own, so deleting it
    // would corrupt memory for every user.
    if (!interface || interface == Exec()) return;
    delete interface;
}

}  // namespace host
