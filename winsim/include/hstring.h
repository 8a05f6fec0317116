/**
 * @file winsim/include/hstring.h
 * @brief The Windows Runtime string handle.
 */
#pragma once

struct HSTRING__;
typedef HSTRING__ *HSTRING;
