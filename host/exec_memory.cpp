// Hosted exec: memory blocks and exec lists.
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <utility>

#include "host/exec_internal.h"
#include "host/system.h"

namespace host {
namespace {

// Every block starts with this header so FreeVec can check what it is given
// and the payload keeps 16-byte alignment.
struct alignas(16) BlockHeader {
    uint64_t size;
    uint32_t magic;
};
static_assert(sizeof(BlockHeader) == 16);

constexpr uint32_t kLiveMagic = 0x4D454D21;  // freed blocks get another value
constexpr uint32_t kFreedMagic = 0x46524545;

std::atomic<long> outstanding{0};

// Blocks this large come from the system as mappings of their own, whose
// pages it zero-fills again on first touch each time. A handler started
// afresh asks for its disk buffer again the moment the last one went, so
// the last large block freed is kept for the next request of its size:
// its pages are in memory already. Not under the address sanitizer, which
// would no longer catch a use after free of that block.
constexpr size_t kKeptBlockMin = size_t(128) << 10;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepLargeBlock = false;
#else
constexpr bool kKeepLargeBlock = true;
#endif
std::mutex keptLock;          // keptBlock
void* keptBlock = nullptr;    // a freed block of at least kKeptBlockMin (its header's size tells), or null

// The kept block when it has exactly size bytes to give, else null.
void* TakeKeptBlock(uint64_t size) {
    if (!kKeepLargeBlock || size < kKeptBlockMin) return nullptr;
    std::lock_guard<std::mutex> guard(keptLock);
    if (!keptBlock || static_cast<const uint64_t*>(keptBlock)[0] != size) return nullptr;
    return std::exchange(keptBlock, nullptr);
}

// Keeps raw (a freed block of size) for the next request of its size,
// giving back the one kept before; false when it is not to be kept.
bool KeepBlock(void* raw, uint64_t size) {
    if (!kKeepLargeBlock || size < kKeptBlockMin) return false;
    void* older;
    {
        std::lock_guard<std::mutex> guard(keptLock);
        older = std::exchange(keptBlock, raw);
    }
    std::free(older);
    return true;
}

// The list header doubles as the head and tail sentinel nodes. Links that
// may land in the header are written bytewise so the compiler does not
// assume a Node and a List never share storage.
void SetSucc(Node* node, Node* succ) { std::memcpy(&node->ln_Succ, &succ, sizeof succ); }
void SetPred(Node* node, Node* pred) { std::memcpy(&node->ln_Pred, &pred, sizeof pred); }
Node* SuccOf(const Node* node) {
    Node* succ;
    std::memcpy(&succ, &node->ln_Succ, sizeof succ);
    return succ;
}
Node* HeadSentinel(List* list) { return reinterpret_cast<Node*>(&list->lh_Head); }
Node* TailSentinel(List* list) { return reinterpret_cast<Node*>(&list->lh_Tail); }

}  // namespace

APTR AllocBlock(ULONG size, ULONG flags) {
    if (size == 0) return nullptr;
    size_t total = (sizeof(BlockHeader) + size + 15) & ~size_t(15);
    void* raw = TakeKeptBlock(size);
    bool cleared = false;
    if (raw) {
        // Used before: cleared here when asked.
    } else if (flags & MEMF_CLEAR) {
        // The system's fresh pages are zero already; calloc knows when.
        // malloc's blocks are 16-byte aligned on this platform.
        static_assert(alignof(std::max_align_t) >= 16);
        raw = std::calloc(1, total);
        cleared = true;
    } else {
        raw = std::malloc(total);
    }
    if (!raw) return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    header->magic = kLiveMagic;
    APTR memory = header + 1;
    if ((flags & MEMF_CLEAR) && !cleared) std::memset(memory, 0, size);
    outstanding.fetch_add(1);
    return memory;
}

void FreeBlock(APTR memory) {
    if (!memory) return;
    auto* header = static_cast<BlockHeader*>(memory) - 1;
    if (header->magic != kLiveMagic) {
        // Freeing twice or freeing foreign memory would corrupt the heap
        // silently; stop here where the fault is.
        std::fprintf(stderr, "FreeVec: %p is not a live AllocVec block\n", memory);
        std::abort();
    }
    header->magic = kFreedMagic;
    outstanding.fetch_sub(1);
    if (!KeepBlock(header, header->size)) std::free(header);
}

long OutstandingAllocations() { return outstanding.load(); }

void ListInit(List* list) {
    list->lh_Head = TailSentinel(list);
    list->lh_Tail = nullptr;
    list->lh_TailPred = HeadSentinel(list);
}

void ListAddHead(List* list, Node* node) {
    Node* first = SuccOf(HeadSentinel(list));
    node->ln_Succ = first;
    node->ln_Pred = HeadSentinel(list);
    SetPred(first, node);
    SetSucc(HeadSentinel(list), node);
}

void ListAddTail(List* list, Node* node) {
    Node* last;
    std::memcpy(&last, &list->lh_TailPred, sizeof last);
    node->ln_Succ = TailSentinel(list);
    node->ln_Pred = last;
    SetSucc(last, node);
    SetPred(TailSentinel(list), node);
}

void ListRemove(Node* node) {
    Node* succ = node->ln_Succ;
    Node* pred = node->ln_Pred;
    SetSucc(pred, succ);
    SetPred(succ, pred);
}

bool ListEmpty(const List* list) {
    Node* first;
    std::memcpy(&first, &list->lh_Head, sizeof first);
    return SuccOf(first) == nullptr;
}

Node* ListRemHead(List* list) {
    if (ListEmpty(list)) return nullptr;
    Node* first = SuccOf(HeadSentinel(list));
    ListRemove(first);
    return first;
}

APTR HostExec::AllocVec(ULONG size, ULONG flags) { return AllocBlock(size, flags); }
void HostExec::FreeVec(APTR memory) { FreeBlock(memory); }

void HostExec::CopyMem(const void* source, void* dest, ULONG size) {
    // memmove: an overlapping copy stays well defined.
    if (size) std::memmove(dest, source, size);
}

void HostExec::NewList(List* list) { ListInit(list); }
void HostExec::AddHead(List* list, Node* node) { ListAddHead(list, node); }
void HostExec::AddTail(List* list, Node* node) { ListAddTail(list, node); }
void HostExec::Remove(Node* node) { ListRemove(node); }
Node* HostExec::RemHead(List* list) { return ListRemHead(list); }

}  // namespace host
