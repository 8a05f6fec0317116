/**
 * @file winsim/include/winerror.h
 * @brief System error codes, HRESULT values and the HRESULT macros.
 *
 * Holds the codes the host's Windows code reads or sets; FormatMessageA knows
 * the system text of each of them.
 */
#pragma once

#include "winnt.h"

// Names Win32 error codes and HRESULT values, and gives the macros that test an HRESULT, split it
// into severity, facility and code, or build one. A Win32 code is a plain positive number, so it
// goes through HRESULT_FROM_WIN32 before SUCCEEDED or FAILED can judge it:
// SUCCEEDED(ERROR_ACCESS_DENIED) is true.
#define NO_ERROR 0
#define ERROR_SUCCESS 0
#define ERROR_INVALID_FUNCTION 1
#define ERROR_FILE_NOT_FOUND 2
#define ERROR_PATH_NOT_FOUND 3
#define ERROR_TOO_MANY_OPEN_FILES 4
#define ERROR_ACCESS_DENIED 5
#define ERROR_INVALID_HANDLE 6
#define ERROR_NOT_ENOUGH_MEMORY 8
#define ERROR_OUTOFMEMORY 14
#define ERROR_NOT_SAME_DEVICE 17
#define ERROR_BAD_LENGTH 24
#define ERROR_GEN_FAILURE 31
#define ERROR_LOCK_VIOLATION 33
#define ERROR_NOT_SUPPORTED 50
#define ERROR_FILE_EXISTS 80
#define ERROR_INVALID_PARAMETER 87
#define ERROR_BUFFER_OVERFLOW 111
#define ERROR_DISK_FULL 112
#define ERROR_CALL_NOT_IMPLEMENTED 120
#define ERROR_INSUFFICIENT_BUFFER 122
#define ERROR_MOD_NOT_FOUND 126
#define ERROR_PROC_NOT_FOUND 127
#define ERROR_BAD_PATHNAME 161
#define ERROR_ALREADY_EXISTS 183
#define ERROR_BAD_EXE_FORMAT 193
#define ERROR_ENVVAR_NOT_FOUND 203
#define ERROR_FILENAME_EXCED_RANGE 206
#define ERROR_NO_DATA 232
#define ERROR_MORE_DATA 234
#define ERROR_NO_MORE_ITEMS 259
#define ERROR_DIRECTORY 267
#define ERROR_MR_MID_NOT_FOUND 317
#define ERROR_NOT_FOUND 1168
#define ERROR_NO_SUCH_LOGON_SESSION 1312
#define ERROR_PRIVILEGE_NOT_HELD 1314
#define ERROR_INVALID_SECURITY_DESCR 1338
#define ERROR_INVALID_WINDOW_HANDLE 1400
#define ERROR_INVALID_FLAGS 1004
#define ERROR_NO_TOKEN 1008
#define ERROR_SERVICE_ALREADY_RUNNING 1056
#define ERROR_NO_UNICODE_TRANSLATION 1113
#define ERROR_NO_ASSOCIATION 1155
#define ERROR_TIMEOUT 1460

#define FACILITY_NULL 0
#define FACILITY_ITF 4
#define FACILITY_WIN32 7

#define SEVERITY_SUCCESS 0
#define SEVERITY_ERROR 1

// Failure is the sign bit, so S_FALSE (1) also counts as success; compare with S_OK where the two
// must differ.
#define SUCCEEDED(hr) (((HRESULT) (hr)) >= 0)
#define FAILED(hr) (((HRESULT) (hr)) < 0)
#define IS_ERROR(status) (((std::uint32_t) (status)) >> 31 == SEVERITY_ERROR)
#define HRESULT_CODE(hr) ((hr) & 0xFFFF)
#define HRESULT_FACILITY(hr) (((hr) >> 16) & 0x1fff)
// The mask is needed because shifting a negative HRESULT right copies its sign: without it a
// failure would give -1, not SEVERITY_ERROR.
#define HRESULT_SEVERITY(hr) (((hr) >> 31) & 0x1)
// The parts are not masked, so a code must fit in 16 bits or it runs into the facility.
// MAKE_HRESULT(1, 7, 5) is 0x80070005.
#define MAKE_HRESULT(severity, facility, code) \
  ((HRESULT) (((std::uint32_t) (severity) << 31) | ((std::uint32_t) (facility) << 16) | ((std::uint32_t) (code))))

// A Win32 error code as an HRESULT of the Win32 facility; 0 stays S_OK.
inline HRESULT HRESULT_FROM_WIN32(std::uint32_t error) {
  // Zero and values with the top bit set pass through, so converting an HRESULT failure twice does
  // no harm. ERROR_INVALID_PARAMETER (87, 0x57) becomes 0x80070057, which is E_INVALIDARG.
  return (HRESULT) error <= 0 ? (HRESULT) error : (HRESULT) ((error & 0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000);
}

#define S_OK ((HRESULT) 0L)
#define S_FALSE ((HRESULT) 1L)
#define E_NOTIMPL ((HRESULT) 0x80004001L)
#define E_NOINTERFACE ((HRESULT) 0x80004002L)
#define E_POINTER ((HRESULT) 0x80004003L)
#define E_ABORT ((HRESULT) 0x80004004L)
#define E_FAIL ((HRESULT) 0x80004005L)
#define E_UNEXPECTED ((HRESULT) 0x8000FFFFL)
#define E_ACCESSDENIED ((HRESULT) 0x80070005L)
#define E_HANDLE ((HRESULT) 0x80070006L)
#define E_OUTOFMEMORY ((HRESULT) 0x8007000EL)
#define E_INVALIDARG ((HRESULT) 0x80070057L)
