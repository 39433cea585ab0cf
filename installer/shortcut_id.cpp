// tolk-shortcut-id.exe SHORTCUT...: writes the program's application user
// model ID (common/app_id.hpp, the one the window sets on itself) into each
// shortcut file (.lnk).
//
// Microsoft's "Application User Model IDs" (learn.microsoft.com, Windows
// Shell): a program that sets an explicit ID on itself must put the same ID
// on its shortcuts, as the property System.AppUserModel.ID
// (PKEY_AppUserModel_ID) through the shortcut's IPropertyStore; otherwise
// the taskbar takes a pinned shortcut and the running window for two
// programs and shows two buttons. NSIS has no command for it. Setup carries
// this program and runs it from its temporary folder on each shortcut it
// has just made; it is not installed.
//
// Status 0 when every shortcut took the ID; 1, with the shortcut and the
// call that failed on standard error, when one did not; 2 on a wrong
// command line.
#include <windows.h>

#include <objbase.h>
#include <propkey.h>
#include <propvarutil.h>
#include <shobjidl.h>
#include <wrl/client.h>

#include <cstdio>
#include <string>

#include "common/app_id.hpp"

namespace {

using Microsoft::WRL::ComPtr;

// Loads the shortcut, sets the ID, commits it and saves the file. Returns
// the name of the call that failed and its HRESULT, or nullptr.
const char* write_id(const wchar_t* path, const std::wstring& id, HRESULT& result) {
    ComPtr<IShellLinkW> link;
    result = CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_PPV_ARGS(&link));
    if (FAILED(result)) return "CoCreateInstance(ShellLink)";
    ComPtr<IPersistFile> file;
    if (result = link.As(&file); FAILED(result)) return "QueryInterface(IPersistFile)";
    if (result = file->Load(path, STGM_READWRITE); FAILED(result)) return "IPersistFile::Load";
    ComPtr<IPropertyStore> store;
    if (result = link.As(&store); FAILED(result)) return "QueryInterface(IPropertyStore)";
    PROPVARIANT value;
    if (result = InitPropVariantFromString(id.c_str(), &value); FAILED(result)) return "InitPropVariantFromString";
    result = store->SetValue(PKEY_AppUserModel_ID, value);
    PropVariantClear(&value);
    if (FAILED(result)) return "IPropertyStore::SetValue";
    if (result = store->Commit(); FAILED(result)) return "IPropertyStore::Commit";
    if (result = file->Save(path, TRUE); FAILED(result)) return "IPersistFile::Save";
    return nullptr;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2) {
        std::fputs("usage: tolk-shortcut-id.exe SHORTCUT...\n", stderr);
        return 2;
    }
    // The identifier is ASCII: each character widens as it is.
    const std::wstring id(tolk::kAppId.begin(), tolk::kAppId.end());
    if (HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED); FAILED(com)) {
        std::fprintf(stderr, "COM could not be started: 0x%08lx\n", static_cast<unsigned long>(com));
        return 1;
    }
    int status = 0;
    for (int i = 1; i < argc; ++i) {
        HRESULT result = S_OK;
        if (const char* failed = write_id(argv[i], id, result)) {
            std::fprintf(stderr, "%ls: %s failed: 0x%08lx\n", argv[i], failed, static_cast<unsigned long>(result));
            status = 1;
        }
    }
    CoUninitialize();
    return status;
}
