/**
 * @file winsim/src/core/system_messages.cpp
 * @brief Table of system message texts.
 */
#include "core/system_messages.h"

#include <algorithm>
#include <iterator>

#include <winerror.h>
#include <winsock2.h>

namespace winsim::core {
  namespace {
    // One row of the table. The code is unsigned, so the COM errors, which are negative as
    // HRESULTs, sort after the Win32 and socket codes.
    struct message_t {
      DWORD code;
      // Views a string literal, so a text handed to a caller stays valid for the life of the
      // process. Insert markers such as %1 are stored as they are; FormatMessageA refuses such a
      // text unless inserts are to be ignored.
      std::string_view text;
    };

    // Sorted by code.
    constexpr message_t messages[] = {
      {ERROR_SUCCESS, "The operation completed successfully.\r\n"},
      {ERROR_FILE_NOT_FOUND, "The system cannot find the file specified.\r\n"},
      {ERROR_PATH_NOT_FOUND, "The system cannot find the path specified.\r\n"},
      {ERROR_TOO_MANY_OPEN_FILES, "The system cannot open the file.\r\n"},
      {ERROR_ACCESS_DENIED, "Access is denied.\r\n"},
      {ERROR_INVALID_HANDLE, "The handle is invalid.\r\n"},
      {ERROR_NOT_ENOUGH_MEMORY, "Not enough memory resources are available to process this command.\r\n"},
      {ERROR_OUTOFMEMORY, "Not enough memory resources are available to complete this operation.\r\n"},
      {ERROR_NOT_SAME_DEVICE, "The system cannot move the file to a different disk drive.\r\n"},
      {ERROR_BAD_LENGTH, "The program issued a command but the command length is incorrect.\r\n"},
      {ERROR_GEN_FAILURE, "A device attached to the system is not functioning.\r\n"},
      {ERROR_NOT_SUPPORTED, "The request is not supported.\r\n"},
      {ERROR_FILE_EXISTS, "The file exists.\r\n"},
      {ERROR_INVALID_PARAMETER, "The parameter is incorrect.\r\n"},
      {ERROR_BUFFER_OVERFLOW, "The file name is too long.\r\n"},
      {ERROR_DISK_FULL, "There is not enough space on the disk.\r\n"},
      {ERROR_CALL_NOT_IMPLEMENTED, "This function is not supported on this system.\r\n"},
      {ERROR_INSUFFICIENT_BUFFER, "The data area passed to a system call is too small.\r\n"},
      {ERROR_MOD_NOT_FOUND, "The specified module could not be found.\r\n"},
      {ERROR_PROC_NOT_FOUND, "The specified procedure could not be found.\r\n"},
      {ERROR_BAD_PATHNAME, "The specified path is invalid.\r\n"},
      {ERROR_ALREADY_EXISTS, "Cannot create a file when that file already exists.\r\n"},
      {ERROR_BAD_EXE_FORMAT, "%1 is not a valid Win32 application.\r\n"},
      {ERROR_ENVVAR_NOT_FOUND, "The system could not find the environment option that was entered.\r\n"},
      {ERROR_FILENAME_EXCED_RANGE, "The filename or extension is too long.\r\n"},
      {ERROR_NO_DATA, "The pipe is being closed.\r\n"},
      {ERROR_MORE_DATA, "More data is available.\r\n"},
      {ERROR_NO_MORE_ITEMS, "No more data is available.\r\n"},
      {ERROR_DIRECTORY, "The directory name is invalid.\r\n"},
      {ERROR_MR_MID_NOT_FOUND, "The system cannot find message text for message number 0x%1 in the message file for %2.\r\n"},
      {ERROR_INVALID_FLAGS, "Invalid flags.\r\n"},
      {ERROR_NO_TOKEN, "An attempt was made to reference a token that does not exist.\r\n"},
      {ERROR_SERVICE_ALREADY_RUNNING, "An instance of the service is already running.\r\n"},
      {ERROR_NO_UNICODE_TRANSLATION, "No mapping for the Unicode character exists in the target multi-byte code page.\r\n"},
      {ERROR_OLD_WIN_VERSION, "The specified program requires a newer version of Windows.\r\n"},
      {ERROR_NO_ASSOCIATION, "No application is associated with the specified file for this operation.\r\n"},
      {ERROR_NOT_FOUND, "Element not found.\r\n"},
      {ERROR_NO_SUCH_LOGON_SESSION, "A specified logon session does not exist. It may already have been terminated.\r\n"},
      {ERROR_PRIVILEGE_NOT_HELD, "A required privilege is not held by the client.\r\n"},
      {ERROR_INVALID_SECURITY_DESCR, "The security descriptor structure is invalid.\r\n"},
      {ERROR_INVALID_WINDOW_HANDLE, "Invalid window handle.\r\n"},
      {ERROR_TIMEOUT, "This operation returned because the timeout period expired.\r\n"},
      {ERROR_INVALID_USER_BUFFER, "The supplied user buffer is not valid for the requested operation.\r\n"},
      {DNS_ERROR_RCODE_SERVER_FAILURE, "DNS server failure.\r\n"},
      {DNS_REQUEST_PENDING, "DNS request pending.\r\n"},
      {WSAEINTR, "A blocking operation was interrupted by a call to WSACancelBlockingCall.\r\n"},
      {WSAEFAULT, "The system detected an invalid pointer address in attempting to use a pointer argument in a call.\r\n"},
      {WSAEINVAL, "An invalid argument was supplied.\r\n"},
      {WSAEWOULDBLOCK, "A non-blocking socket operation could not be completed immediately.\r\n"},
      {WSAEAFNOSUPPORT, "An address incompatible with the requested protocol was used.\r\n"},
      {WSAENETDOWN, "A socket operation encountered a dead network.\r\n"},
      {WSANOTINITIALISED, "Either the application has not called WSAStartup, or WSAStartup failed.\r\n"},
      {static_cast<DWORD>(E_NOTIMPL), "Not implemented\r\n"},
      {static_cast<DWORD>(E_NOINTERFACE), "No such interface supported\r\n"},
      {static_cast<DWORD>(E_POINTER), "Invalid pointer\r\n"},
      {static_cast<DWORD>(E_ABORT), "Operation aborted\r\n"},
      {static_cast<DWORD>(E_FAIL), "Unspecified error\r\n"},
      {static_cast<DWORD>(E_UNEXPECTED), "Catastrophic failure\r\n"},
    };

    // The binary search in `find_message` relies on this order, so a row added in the wrong place
    // stops the build instead of making some codes unfindable. Two rows with equal codes would
    // pass the check, and the search would then return the first of them.
    static_assert(std::is_sorted(std::begin(messages), std::end(messages), [](const message_t &left, const message_t &right) {
      return left.code < right.code;
    }));

    // Binary search for an exact code. Code 5 lands on the ERROR_ACCESS_DENIED row and returns its
    // text; code 7 has no row, so the search stops at ERROR_NOT_ENOUGH_MEMORY, which is 8, and the
    // result is empty.
    std::optional<std::string_view> find_message(DWORD code) {
      // The comparator takes a row on the left and a bare code on the right, so no dummy row has
      // to be built for the search.
      auto found = std::lower_bound(std::begin(messages), std::end(messages), code, [](const message_t &message, DWORD wanted) {
        return message.code < wanted;
      });
      // The end test comes first because a code above the last row leaves nothing to dereference.
      // `lower_bound` gives the first row not below the code, so equality still has to be checked.
      if (found == std::end(messages) || found->code != code) {
        return std::nullopt;
      }
      return found->text;
    }

    // Tests the top bit and the facility field together. 0x80070005 passes with severity 1 and
    // facility 7. A plain 5 fails on severity, and E_FAIL, 0x80004005, fails on facility 0, so
    // both are looked up whole.
    bool is_win32_hresult(DWORD code) {
      return HRESULT_SEVERITY(code) == SEVERITY_ERROR && HRESULT_FACILITY(code) == FACILITY_WIN32;
    }
  }  // namespace

  // Picks the key for the lookup: the inner Win32 code of a wrapped error, or the value unchanged.
  // The generic COM errors are rows of their own and take the second path.
  std::optional<std::string_view> system_message(DWORD code) {
    // Windows finds the text of a Win32 error wrapped in an HRESULT too.
    if (is_win32_hresult(code)) {
      // Keeps the low 16 bits: 0x80070005 becomes 5 and yields "Access is denied.", and 0x80072733
      // becomes 10035, which is WSAEWOULDBLOCK. If the inner code has no row the result is empty;
      // the full value is not tried afterwards.
      return find_message(HRESULT_CODE(code));
    }
    return find_message(code);
  }
}  // namespace winsim::core
