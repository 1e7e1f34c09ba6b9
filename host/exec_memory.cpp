// Hosted exec: memory blocks and exec lists.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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

// Buffers of a whole disk (683 blocks, 175 KB: the handler's cache, the
// tool's copies of the image) come and go with every step of a command.
// Above the C library's default threshold each would be a mapping of its
// own, zero-filled by the system page by page again every time; kept in
// the heap (which keeps up to 512 KiB of freed memory) they reuse the pages
// already there. Set at start-up.
[[maybe_unused]] const bool heapKeepsDiskBuffers = [] {
    mallopt(M_MMAP_THRESHOLD, 256 << 10);
    mallopt(M_TRIM_THRESHOLD, 512 << 10);
    return true;
}();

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
    // calloc clears only what is not zero already (the system's fresh
    // pages are). malloc's blocks are 16-byte aligned on this platform.
    static_assert(alignof(std::max_align_t) >= 16);
    void* raw = (flags & MEMF_CLEAR) ? std::calloc(1, total) : std::malloc(total);
    if (!raw) return nullptr;
    auto* header = static_cast<BlockHeader*>(raw);
    header->size = size;
    header->magic = kLiveMagic;
    APTR memory = header + 1;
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
    std::free(header);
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
