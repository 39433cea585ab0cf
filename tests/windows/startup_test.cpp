// The process start-up of every Windows program (platform::secure_startup)
// and the other Win32 pieces that guard what the program loads or starts:
// the vendor library's imports and the program's own path. Runs under Wine.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"
#include "windows/test_folder.hpp"

namespace tolk {
namespace {

std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Loads `name` the way a component would that names a DLL without a folder.
bool loads_by_name(const wchar_t* name) {
    HMODULE module = LoadLibraryW(name);
    if (module == nullptr) return false;
    FreeLibrary(module);
    return true;
}

// Everything that changes the process's DLL search runs in this one test, in
// this order: what loads before the start-up call, then after it.
TEST(SecureStartup, NoDllComesFromTheCurrentFolderOrPathAfterwards) {
    test::TestFolder current;
    test::TestFolder on_path;
    const auto simulator = test::beside_this_program(L"jl_sim.dll");
    ASSERT_TRUE(std::filesystem::exists(simulator));
    std::filesystem::copy_file(simulator, current.path() / L"tolk_planted_current.dll");
    std::filesystem::copy_file(simulator, on_path.path() / L"tolk_planted_path.dll");
    const auto beside_program = test::beside_this_program(L"tolk_beside_program.dll");
    std::filesystem::remove(beside_program);
    std::filesystem::copy_file(simulator, beside_program);
    ASSERT_TRUE(SetCurrentDirectoryW(current.path().c_str()));
    wchar_t path[32767] = {};
    GetEnvironmentVariableW(L"PATH", path, 32767);
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (on_path.path().wstring() + L";" + path).c_str()));

    // Without the start-up call a planted DLL is found in either place.
    EXPECT_TRUE(loads_by_name(L"tolk_planted_current.dll"));
    EXPECT_TRUE(loads_by_name(L"tolk_planted_path.dll"));

    const Result<void> secured = platform::secure_startup();
    ASSERT_TRUE(secured.ok()) << secured.error().message;
    EXPECT_FALSE(loads_by_name(L"tolk_planted_current.dll")) << "the current folder is not searched";
    EXPECT_FALSE(loads_by_name(L"tolk_planted_path.dll")) << "PATH is not searched";
    EXPECT_TRUE(loads_by_name(L"version.dll")) << "the system folder is";
    EXPECT_TRUE(loads_by_name(L"tolk_beside_program.dll")) << "the program's own folder is";

    SetCurrentDirectoryW(test::beside_this_program(L"").c_str());  // so that the folders can go
    SetEnvironmentVariableW(L"PATH", path);
}

// The vendor library sits in the user's temporary folder: its imports are
// taken from the system folder alone, not from beside it, nor from the
// program's folder.
TEST(VendorLibraryImports, ComeFromTheSystemFolderOnly) {
    test::TestFolder folder;
    const auto dependency = test::beside_this_program(L"tolk_dependency.dll");
    const auto importer = read_file(test::beside_this_program(L"tolk_importer.dll"));
    ASSERT_TRUE(std::filesystem::exists(dependency));
    ASSERT_FALSE(importer.empty());
    std::filesystem::copy_file(dependency, folder.path() / L"tolk_dependency.dll");

    auto files = platform::make_library_files();
    auto module = files->write_and_load(folder.path() / L"tmp.dll", std::as_bytes(std::span<const char>(importer)));
    ASSERT_FALSE(module.ok()) << "the import was taken from beside the library or the program";
    EXPECT_NE(module.error().message.find("(os error 126)"), std::string::npos) << module.error().message;

    // A plain load of the same file finds the planted import: what the flags prevent.
    HMODULE plain = LoadLibraryExW((folder.path() / L"tmp.dll").c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    EXPECT_NE(plain, nullptr);
    if (plain != nullptr) FreeLibrary(plain);
}

// GetModuleFileNameW stand-ins: a path of `Units` units, truncated at the
// buffer as Windows truncates it (terminated, the buffer's size returned).
template <DWORD Units>
DWORD WINAPI path_of(HMODULE, LPWSTR buffer, DWORD size) {
    const DWORD written = std::min(Units, size);
    std::fill_n(buffer, written, L'x');
    if (written < size) {
        buffer[written] = L'\0';
        return written;
    }
    buffer[size - 1] = L'\0';
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return size;
}

DWORD WINAPI no_path(HMODULE, LPWSTR, DWORD) {
    SetLastError(ERROR_ACCESS_DENIED);
    return 0;
}

TEST(OwnExecutablePath, TruncatedPathIsAFailureNotAPath) {
    using platform::win32::executable_path;
    static_assert(platform::win32::kExecutablePathUnits == 1024);
    EXPECT_EQ(executable_path(&path_of<1023>), std::u16string(1023, u'x')) << "the longest path that fits";
    EXPECT_EQ(executable_path(&path_of<1024>), std::nullopt) << "cut off at 1,024 units";
    EXPECT_EQ(executable_path(&path_of<5000>), std::nullopt);
    EXPECT_EQ(executable_path(&no_path), std::nullopt);

    const auto own = executable_path(GetModuleFileNameW);
    ASSERT_TRUE(own.has_value());
    const std::wstring wide(own->begin(), own->end());
    EXPECT_EQ(std::filesystem::path(wide).filename(), L"windows_startup_test.exe");
}

// A failure's text as the log shows it, including a failure that set no code.
TEST(OsErrorText, NamesTheReasonAndTheCode) {
    using platform::win32::os_error_text;
    EXPECT_EQ(os_error_text(ERROR_SUCCESS), "the system gave no reason (os error 0)");
    const std::string denied = os_error_text(ERROR_ACCESS_DENIED);
    EXPECT_NE(denied.find("(os error 5)"), std::string::npos) << denied;
    EXPECT_GT(denied.size(), std::string(" (os error 5)").size()) << "the system's own words come first: " << denied;
}

}  // namespace
}  // namespace tolk
