// Basic types of the platform as the handler uses them.
//
// The host is 64-bit: a BPTR is an address divided by 4 held in a
// pointer-wide integer, and packet arguments and results are pointer-wide.
// Everything a BPTR points at must be allocated 4-byte aligned.
#pragma once

#include <cstddef>
#include <cstdint>

typedef int32_t LONG;
typedef uint32_t ULONG;
typedef int16_t WORD;
typedef uint16_t UWORD;
typedef int8_t BYTE;
typedef uint8_t UBYTE;
typedef void* APTR;
typedef char* STRPTR;
typedef const char* CONST_STRPTR;
typedef int32_t BOOL;

// A BCPL pointer: address / 4, pointer-wide.
typedef intptr_t BPTR;
// A BPTR to a length byte followed by the characters.
typedef intptr_t BSTR;
// A pointer-wide packet argument or result.
typedef intptr_t SIPTR;

#define DOSTRUE (-1)
#define DOSFALSE (0)

static_assert(sizeof(BPTR) == sizeof(void*), "BPTR must be pointer-wide");

// BPTR to address.
inline void* BADDR(BPTR b) { return reinterpret_cast<void*>(b << 2); }
// Address to BPTR; the address must be 4-byte aligned.
inline BPTR MKBADDR(const void* p) { return static_cast<BPTR>(reinterpret_cast<intptr_t>(p) >> 2); }
