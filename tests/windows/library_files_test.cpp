// The Win32 library loader for real: the temporary folder, tmp.dll written,
// loaded, its exports looked up, released and deleted. Runs on Windows or
// under Wine.
#include <windows.h>
#include <aclapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"
#include "resources/resources.hpp"
#include "windows/test_folder.hpp"

namespace tolk {
namespace {

using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kExports[] = {"JL_loadUfwData", "JL_getUfwPidVid", "JL_getUfwCrc", "JL_queryDevicePidVid",
                                    "JL_upgradeDevice"};

std::vector<char> read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::span<const std::byte> as_bytes(const std::vector<char>& data) {
    return std::as_bytes(std::span<const char>(data));
}

bool same_bytes(const std::vector<char>& file, std::span<const std::byte> bytes) {
    return file.size() == bytes.size() && std::memcmp(file.data(), bytes.data(), bytes.size()) == 0;
}

TEST(TemporaryFolder, GetTempPathWFallbackGivesTheSameFolder) {
    const auto fallback = platform::win32::temporary_folder(nullptr);
    ASSERT_TRUE(fallback.ok()) << fallback.error().message;
    wchar_t expected[MAX_PATH + 1] = {};
    ASSERT_GT(GetTempPathW(MAX_PATH + 1, expected), 0u);
    EXPECT_EQ(fallback->wstring(), std::wstring(expected));

    // Whichever call this system has, the folder exists; for a process that
    // is not SYSTEM both calls name the same folder.
    const auto preferred = platform::win32::temporary_folder(platform::win32::find_get_temp_path2());
    ASSERT_TRUE(preferred.ok()) << preferred.error().message;
    EXPECT_EQ(preferred->wstring(), fallback->wstring());
    EXPECT_TRUE(std::filesystem::is_directory(*preferred));
}

// The program's own choice: the user's temporary folder, or, run elevated,
// "tolk-updater" in the system's Temp folder.
TEST(TemporaryFolder, LibraryPathFollowsTheProgramsElevation) {
    auto files = platform::make_library_files();
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    const auto elevated = platform::win32::process_is_elevated();
    ASSERT_TRUE(elevated.ok()) << elevated.error().message;
    const auto folder = *elevated ? *platform::win32::system_temporary_folder() / L"tolk-updater"
                                  : *platform::win32::temporary_folder(nullptr);
    EXPECT_EQ(path->wstring(), (folder / L"tmp.dll").wstring()) << (*elevated ? "elevated" : "not elevated");
}

// A path longer than the buffer: the call answers the length it needs and
// sets no error, so the message gives that length and no system error.
DWORD WINAPI too_long_temp_path(DWORD, LPWSTR) {
    SetLastError(ERROR_SUCCESS);
    return 300;
}

TEST(TemporaryFolder, TooLongPathGivesItsLength) {
    const auto folder = platform::win32::temporary_folder(&too_long_temp_path);
    ASSERT_FALSE(folder.ok());
    EXPECT_EQ(folder.error().message,
              "cannot find the temporary folder: its path is 300 characters long, more than 260");
}

// The unelevated program keeps today's place: the user's temporary folder.
TEST(ElevatedCopy, UnelevatedProgramKeepsTmpDllInTheUsersTemporaryFolder) {
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    auto files = platform::win32::make_library_files([] { return Result<bool>(false); }, administrators);
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(path->wstring(), (*platform::win32::temporary_folder(nullptr) / L"tmp.dll").wstring());
    EXPECT_FALSE(std::filesystem::exists(administrators));
}

// The owner and access rules of a file or folder, as the system reports them.
struct AccessRules {
    bool owned_by_administrators = false;
    bool protected_from_inheritance = false;
    std::vector<std::pair<std::string, ACCESS_MASK>> allowed;  // well-known name, access
};

AccessRules access_rules(const std::filesystem::path& path) {
    AccessRules rules;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD status = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT,
                                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &owner,
                                               nullptr, &dacl, nullptr, &descriptor);
    if (status != ERROR_SUCCESS) {
        ADD_FAILURE() << "GetNamedSecurityInfoW failed: " << status;
        return rules;
    }
    rules.owned_by_administrators = IsWellKnownSid(owner, WinBuiltinAdministratorsSid) != 0;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    rules.protected_from_inheritance = (control & SE_DACL_PROTECTED) != 0;
    for (DWORD index = 0; dacl != nullptr && index < dacl->AceCount; ++index) {
        ACE_HEADER* header = nullptr;
        if (!GetAce(dacl, index, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
            rules.allowed.emplace_back("other entry", 0);
            continue;
        }
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID sid = &ace->SidStart;
        const std::string who = IsWellKnownSid(sid, WinLocalSystemSid)             ? "SYSTEM"
                                : IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ? "Administrators"
                                                                                    : "someone else";
        rules.allowed.emplace_back(who, ace->Mask);
    }
    LocalFree(descriptor);
    return rules;
}

// True under Wine, which keeps no security descriptor on files: it makes up
// owner and access rules from the Unix file's owner and mode.
bool under_wine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The elevated copy writes and loads tmp.dll in a folder of its own, made
// fresh: an earlier run's folder is taken down with its tmp.dll.
TEST(ElevatedCopy, KeepsTmpDllInAFreshFolderOfItsOwn) {
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    auto elevated = [] { return Result<bool>(true); };
    auto files = platform::win32::make_library_files(elevated, administrators);
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(path->wstring(), (administrators / L"tmp.dll").wstring());
    auto module = files->write_and_load(*path, resources::stored_library());
    ASSERT_TRUE(module.ok()) << module.error().message;
    EXPECT_TRUE((*module)->symbol("JL_upgradeDevice").ok());
    module->reset();
    ASSERT_TRUE(std::filesystem::exists(*path)) << "tmp.dll stays at the end of a run";

    // The next run of the elevated copy.
    auto next_run = platform::win32::make_library_files(elevated, administrators);
    const auto again = next_run->temporary_library_path();
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_FALSE(std::filesystem::exists(*again)) << "the earlier run's tmp.dll went with its folder";
    EXPECT_TRUE(next_run->write_and_load(*again, resources::stored_library()).ok());
}

// Only administrators (and SYSTEM) can write in it, whatever the folder above
// allows. Real Windows only: Wine keeps no access rules on files.
TEST(ElevatedCopy, OnlyAdministratorsCanWriteInItsFolder) {
    if (under_wine()) GTEST_SKIP() << "Wine keeps no security descriptor on files";
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    auto files = platform::win32::make_library_files([] { return Result<bool>(true); }, administrators);
    ASSERT_TRUE(files->temporary_library_path().ok());
    const AccessRules rules = access_rules(administrators);
    EXPECT_TRUE(rules.owned_by_administrators);
    EXPECT_TRUE(rules.protected_from_inheritance) << "nothing inherited from the folder above";
    EXPECT_THAT(rules.allowed,
                ::testing::UnorderedElementsAre(std::pair<std::string, ACCESS_MASK>{"SYSTEM", FILE_ALL_ACCESS},
                                                std::pair<std::string, ACCESS_MASK>{"Administrators", FILE_ALL_ACCESS}));
}

// What stands under the folder's name and is not a plain folder holding at
// most tmp.dll is refused and left as it is.
TEST(ElevatedCopy, RefusesWhatItCannotMakeFresh) {
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    auto elevated = [] { return Result<bool>(true); };
    struct Case {
        const char* name;
        std::function<void()> plant;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"file", [&] { std::ofstream(administrators) << "x"; }, administrators.string() + " is not a folder"},
        {"folder with more than tmp.dll",
         [&] {
             std::filesystem::create_directory(administrators);
             std::ofstream(administrators / L"planted.dll") << "x";
         },
         "cannot remove " + administrators.string() + ": "},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        test.plant();
        const auto refused = platform::win32::make_library_files(elevated, administrators)->temporary_library_path();
        ASSERT_FALSE(refused.ok());
        EXPECT_THAT(refused.error().message, StartsWith(test.refusal));
        EXPECT_TRUE(std::filesystem::exists(administrators)) << "left as it was";
        std::filesystem::remove_all(administrators);
    }
}

// A junction or directory link under the folder's name would send the
// elevated copy's writes where its maker chose.
TEST(ElevatedCopy, RefusesAReparsePoint) {
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    const auto elsewhere = folder.path() / L"elsewhere";
    std::filesystem::create_directory(elsewhere);
    std::ofstream(elsewhere / L"tmp.dll") << "someone's";
    if (!CreateSymbolicLinkW(administrators.c_str(), elsewhere.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "this system makes no directory link (CreateSymbolicLinkW: " << GetLastError() << ")";
    }
    const DWORD attributes = GetFileAttributesW(administrators.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "this system's directory link is no reparse point";
    }
    const auto refused =
        platform::win32::make_library_files([] { return Result<bool>(true); }, administrators)->temporary_library_path();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, administrators.string() + " is a reparse point: refused");
    EXPECT_TRUE(std::filesystem::exists(elsewhere / L"tmp.dll")) << "nothing deleted through the link";
}

// The whole life of tmp.dll in the real temporary folder, with the stored
// library (the simulator, padded) as the program uses it.
TEST(LibraryFiles, StoredLibraryIsWrittenLoadedLookedUpReleasedAndDeleted) {
    auto files = platform::make_library_files();
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    const auto library = resources::stored_library();
    ASSERT_EQ(library.size(), 640032u);

    // A stale file of an earlier run is replaced.
    { std::ofstream(*path, std::ios::binary) << "stale"; }

    UINT mode_before = GetThreadErrorMode();
    auto module = files->write_and_load(*path, library);
    ASSERT_TRUE(module.ok()) << module.error().message;
    EXPECT_EQ(GetThreadErrorMode(), mode_before);  // restored after the load
    EXPECT_TRUE(same_bytes(read_file(*path), library));

    for (const char* name : kExports) {
        const auto address = (*module)->symbol(name);
        EXPECT_TRUE(address.ok()) << name << ": " << address.error().message;
    }
    const auto missing = (*module)->symbol("JL_noSuchExport");
    ASSERT_FALSE(missing.ok());
    EXPECT_THAT(missing.error().message, EndsWith("(os error 127)"));

    module->reset();  // FreeLibrary
    EXPECT_TRUE(files->remove(*path).ok());
    EXPECT_FALSE(std::filesystem::exists(*path));

    const auto again = files->remove(*path);
    ASSERT_FALSE(again.ok());
    EXPECT_THAT(again.error().message, EndsWith("(os error 2)"));
}

TEST(LibraryFiles, LookupErrorIsKeptPerEntryPoint) {
    test::TestFolder folder;
    const auto variant = read_file(test::beside_this_program(L"jl_sim_missing_crc.dll"));
    ASSERT_FALSE(variant.empty());
    auto files = platform::make_library_files();
    auto module = files->write_and_load(folder.path() / L"tmp.dll", as_bytes(variant));
    ASSERT_TRUE(module.ok()) << module.error().message;

    for (const char* name : kExports) {
        const auto address = (*module)->symbol(name);
        EXPECT_EQ(address.ok(), std::string_view(name) != "JL_getUfwCrc") << name;
    }
    const auto crc = (*module)->symbol("JL_getUfwCrc");
    ASSERT_FALSE(crc.ok());
    // The system's text for ERROR_PROC_NOT_FOUND, then the code.
    const auto text = platform::win32::system_message(ERROR_PROC_NOT_FOUND);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(crc.error().message, *text + " (os error 127)");
}

TEST(LibraryFiles, FileThatIsNoLibraryFailsToLoadAndStaysBehind) {
    test::TestFolder folder;
    const std::string junk(4096, 'x');
    auto files = platform::make_library_files();
    const auto path = folder.path() / L"tmp.dll";
    auto module = files->write_and_load(path, std::as_bytes(std::span<const char>(junk)));
    ASSERT_FALSE(module.ok());
    EXPECT_THAT(module.error().message, StartsWith("LoadLibraryExW failed: "));
    EXPECT_THAT(module.error().message, EndsWith("(os error 193)"));  // ERROR_BAD_EXE_FORMAT
    EXPECT_TRUE(std::filesystem::exists(path));
}

// Another program holds the old tmp.dll open for writing and lets others do
// anything with it. Either the file cannot be taken over (Windows: the old
// file is only marked for deletion, so the name stays taken), or the name
// gets a new file that the other handle does not reach (Wine unlinks at
// once); in no case does what that program writes end up in the library.
TEST(LibraryFiles, WriterOfTheOldFileCannotChangeTheLoadedLibrary) {
    test::TestFolder folder;
    const auto path = folder.path() / L"tmp.dll";
    { std::ofstream(path, std::ios::binary) << "old"; }
    HANDLE other = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    auto files = platform::make_library_files();
    const auto library = resources::stored_library();
    auto module = files->write_and_load(path, library);
    const std::string junk(1000, 'j');
    DWORD written = 0;
    WriteFile(other, junk.data(), static_cast<DWORD>(junk.size()), &written, nullptr);
    CloseHandle(other);
    if (module.ok()) {
        EXPECT_TRUE(same_bytes(read_file(path), library));
        EXPECT_TRUE((*module)->symbol("JL_upgradeDevice").ok());
    } else {
        EXPECT_THAT(module.error().message, HasSubstr("cannot create the file"));
    }
}

TEST(LibraryFiles, EntryPointsOfTheLoadedLibraryWork) {
    test::TestFolder folder;
    auto files = platform::make_library_files();
    auto module = files->write_and_load(folder.path() / L"tmp.dll", resources::stored_library());
    ASSERT_TRUE(module.ok()) << module.error().message;
    using LoadUfwData = std::int32_t (*)(const std::uint8_t*, std::uint32_t);
    using GetUfwPidVid = std::int32_t (*)(char*, std::int32_t, char*, std::int32_t);
    const auto load = (*module)->symbol("JL_loadUfwData");
    const auto pid_vid = (*module)->symbol("JL_getUfwPidVid");
    ASSERT_TRUE(load.ok() && pid_vid.ok());
    const auto image = resources::guitar_body_firmware();
    EXPECT_EQ(reinterpret_cast<LoadUfwData>(*load)(reinterpret_cast<const std::uint8_t*>(image.data()),
                                                   static_cast<std::uint32_t>(image.size())),
              0);
    char pid[28] = {};
    char vid[28] = {};
    EXPECT_EQ(reinterpret_cast<GetUfwPidVid>(*pid_vid)(pid, 28, vid, 28), 0);
    EXPECT_GT(std::strlen(pid), 0u);
}

}  // namespace
}  // namespace tolk
