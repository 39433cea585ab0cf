// One window program per desktop session: a named mutex in the session's
// namespace, Local\<application ID>, held (as a handle, never waited on)
// for as long as the copy runs; the system closes it when the process ends,
// however it ends.
//
// Local\ objects are per session, and every account that runs a program in
// the session shares that namespace: the elevated copy of another account
// (a standard user who typed an administrator's password) meets the
// unelevated copy's mutex under the same name. A mutex with the default
// security descriptor grants only its creator's account; another account's
// open fails with ERROR_ACCESS_DENIED, which would leave it unable to tell
// "another copy runs" from "something else is wrong". So the mutex grants
// SYNCHRONIZE (all that is asked for: nobody waits on it or releases it) to
// every authenticated account, and full access to SYSTEM, the
// administrators and its owner. ("Kernel Object Namespaces", "Synchronization
// Object Security and Access Rights", "Security Descriptor String Format".)
// An ERROR_ACCESS_DENIED all the same (a name made by someone else) still
// means that the name is taken.
//
// The handover to the elevated copy (usb_preparation.cpp) lets go of the
// mutex before it starts that copy, and takes it again when the start was
// refused: the elevated copy must never find the copy that started it.
#include <windows.h>

#include <sddl.h>

#include "common/app_id.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform::win32 {
namespace {

// Full access (MUTEX_ALL_ACCESS) for SYSTEM, the administrators and the
// owner; SYNCHRONIZE for every authenticated account.
constexpr wchar_t kMutexSecurity[] = L"D:(A;;0x001F0001;;;SY)(A;;0x001F0001;;;BA)(A;;0x001F0001;;;OW)"
                                     L"(A;;0x00100000;;;AU)";

HANDLE g_instance = nullptr;

}  // namespace

std::wstring instance_mutex_name() { return L"Local\\" + to_wide(kAppId); }

Result<InstanceClaim> claim_instance() {
    if (g_instance != nullptr) return InstanceClaim::first;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    SECURITY_ATTRIBUTES attributes{};
    attributes.nLength = sizeof attributes;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kMutexSecurity, SDDL_REVISION_1, &descriptor, nullptr)) {
        return Error{"the instance mutex's security descriptor could not be made: " + os_error_text(GetLastError())};
    }
    attributes.lpSecurityDescriptor = descriptor;
    const std::wstring name = instance_mutex_name();
    HANDLE mutex = CreateMutexExW(&attributes, name.c_str(), 0, SYNCHRONIZE);
    const DWORD error = GetLastError();
    LocalFree(descriptor);
    if (mutex == nullptr) {
        if (error == ERROR_ACCESS_DENIED) return InstanceClaim::another;
        return Error{"the instance mutex could not be made: " + os_error_text(error)};
    }
    if (error == ERROR_ALREADY_EXISTS) {
        CloseHandle(mutex);
        return InstanceClaim::another;
    }
    g_instance = mutex;
    return InstanceClaim::first;
}

void release_instance() {
    if (g_instance != nullptr) CloseHandle(g_instance);
    g_instance = nullptr;
}

bool holds_instance() { return g_instance != nullptr; }

}  // namespace tolk::platform::win32
