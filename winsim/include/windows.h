/**
 * @file winsim/include/windows.h
 * @brief The Windows substitute's master header: what Windows' <windows.h>
 *        declares of the families the substitute models.
 *
 * Windows Sockets are not included, as with WIN32_LEAN_AND_MEAN: include
 * <winsock2.h>.
 */
#pragma once

#include "basetsd.h"
#include "errhandlingapi.h"
#include "fileapi.h"
#include "fileinfoapi.h"
#include "guiddef.h"
#include "handleapi.h"
#include "heapapi.h"
#include "ioapiset.h"
#include "jobapi2.h"
#include "libloaderapi.h"
#include "minwinbase.h"
#include "minwindef.h"
#include "processenv.h"
#include "processthreadsapi.h"
#include "profileapi.h"
#include "securitybaseapi.h"
#include "stringapiset.h"
#include "synchapi.h"
#include "sysinfoapi.h"
#include "winbase.h"
#include "winerror.h"
#include "winnls.h"
#include "winnt.h"
#include "winreg.h"
#include "volumeapi.h"
