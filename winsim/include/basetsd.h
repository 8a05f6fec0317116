/**
 * @file winsim/include/basetsd.h
 * @brief Fixed-size and pointer-sized integer types with the sizes Windows
 *        (64-bit) gives them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

/* Maps the Windows integer names onto the cstdint types, so that their widths do not depend on the
   host's own int and long; the assertions at the end stop a build whose pointers are not 8 bytes. */
typedef std::int8_t INT8;
typedef std::uint8_t UINT8;
typedef std::int16_t INT16;
typedef std::uint16_t UINT16;
typedef std::int32_t INT32;
typedef std::uint32_t UINT32;
typedef std::int64_t INT64;
typedef std::uint64_t UINT64;
typedef std::int32_t LONG32;
typedef std::uint32_t ULONG32;
typedef std::uint32_t DWORD32;
typedef std::int64_t LONG64;
typedef std::uint64_t ULONG64;
typedef std::uint64_t DWORD64;

typedef std::intptr_t INT_PTR;
typedef std::uintptr_t UINT_PTR;
typedef std::intptr_t LONG_PTR;
typedef std::uintptr_t ULONG_PTR;
typedef ULONG_PTR DWORD_PTR;
/* Unsigned, like size_t; SSIZE_T is the signed counterpart for values that can be negative. */
typedef ULONG_PTR SIZE_T;
typedef LONG_PTR SSIZE_T;

static_assert(sizeof(INT_PTR) == sizeof(void *) && sizeof(ULONG_PTR) == sizeof(void *));
static_assert(sizeof(SIZE_T) == 8, "the substitute models 64-bit Windows");
