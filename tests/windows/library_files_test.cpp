// The Win32 library loader for real: the temporary folder, tmp.dll written,
// loaded, its exports looked up, released and deleted. Runs on Windows or
// under Wine.
#include <windows.h>
#include <aclapi.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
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

// True when `folder` is named after `usual`, beside it, with "-" and 32
// lower-case hex digits: a name that nobody can predict.
bool unpredictable_beside(const std::filesystem::path& folder, const std::filesystem::path& usual) {
    const std::wstring name = folder.filename().wstring();
    const std::wstring prefix = usual.filename().wstring() + L"-";
    return folder.parent_path() == usual.parent_path() && name.size() == prefix.size() + 32 &&
           name.starts_with(prefix) && std::all_of(name.begin() + static_cast<std::ptrdiff_t>(prefix.size()), name.end(),
                                                   [](wchar_t digit) { return std::wstring_view(L"0123456789abcdef").find(digit) != std::wstring_view::npos; });
}

// The program's own choice: a folder of its own in the user's temporary
// folder, or, run elevated,
// "tolk-updater" in the system's Temp folder (a folder beside it, when an
// earlier one there is refused: under Wine, which keeps no owner, one that
// an earlier test program made).
TEST(TemporaryFolder, LibraryPathFollowsTheProgramsElevation) {
    auto files = platform::make_library_files();
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(path->filename().wstring(), L"tmp.dll");
    const auto elevated = platform::win32::process_is_elevated();
    ASSERT_TRUE(elevated.ok()) << elevated.error().message;
    if (*elevated) {
        const auto usual = *platform::win32::system_temporary_folder() / L"tolk-updater";
        EXPECT_TRUE(path->parent_path() == usual || unpredictable_beside(path->parent_path(), usual))
            << path->string();
    } else {
        EXPECT_EQ(path->parent_path().wstring(),
                  (*platform::win32::temporary_folder(nullptr) / path->parent_path().filename()).wstring());
    }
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

// The elevated copy's question of who owns an earlier folder, answered by the
// test: Wine keeps no security descriptors on files, so the real question
// (owned_by_administrators) is asked only where the system keeps them.
platform::win32::OwnerCheck owner_answers(Result<bool> answer) {
    return [answer](HANDLE) { return answer; };
}
const platform::win32::OwnerCheck administrators_own_it = owner_answers(true);

// The unelevated program keeps tmp.dll in a folder of its own in the user's
// temporary folder, under a name nobody can predict: two programs at once
// never share it. The folder of a program that has ended is taken down by
// the next one (with its tmp.dll); a running program's stays.
TEST(ElevatedCopy, UnelevatedProgramKeepsTmpDllInAFolderOfItsOwnInTheUsersTemporaryFolder) {
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    auto unelevated = [] { return Result<bool>(false); };
    auto files = platform::win32::make_library_files(unelevated, administrators, administrators_own_it);
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(path->filename().wstring(), L"tmp.dll");
    EXPECT_EQ(path->parent_path().wstring(),
              (*platform::win32::temporary_folder(nullptr) / path->parent_path().filename()).wstring());
    const std::string name = path->parent_path().filename().string();
    EXPECT_TRUE(name.size() == 37 && name.starts_with("tolk-") &&
                name.find_first_not_of("0123456789abcdef", 5) == std::string::npos)
        << name;
    EXPECT_EQ(files->temporary_library_path()->wstring(), path->wstring()) << "the same path for the process";
    EXPECT_FALSE(std::filesystem::exists(administrators));
    ASSERT_TRUE(files->write_and_load(*path, resources::stored_library()).ok());

    auto other = platform::win32::make_library_files(unelevated, administrators, administrators_own_it);
    const auto other_path = other->temporary_library_path();
    ASSERT_TRUE(other_path.ok()) << other_path.error().message;
    EXPECT_NE(other_path->wstring(), path->wstring()) << "two programs, two files";
    EXPECT_TRUE(std::filesystem::exists(*path)) << "a running program's file stays";

    files.reset();  // the first program ends, leaving its folder and tmp.dll
    ASSERT_TRUE(std::filesystem::exists(*path));
    auto next = platform::win32::make_library_files(unelevated, administrators, administrators_own_it);
    ASSERT_TRUE(next->temporary_library_path().ok());
    EXPECT_FALSE(std::filesystem::exists(path->parent_path())) << "the ended program's folder was taken down";
    EXPECT_TRUE(std::filesystem::exists(other_path->parent_path())) << "a running program's folder stays";

    for (auto* running : {&other, &next}) {
        const auto own = (*running)->temporary_library_path();
        (*running)->remove_folder_if_empty(*own);
        EXPECT_FALSE(std::filesystem::exists(own->parent_path())) << "removed at the end";
    }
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
    auto files = platform::win32::make_library_files(elevated, administrators, administrators_own_it);
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(path->wstring(), (administrators / L"tmp.dll").wstring());
    auto module = files->write_and_load(*path, resources::stored_library());
    ASSERT_TRUE(module.ok()) << module.error().message;
    EXPECT_TRUE((*module)->symbol("JL_upgradeDevice").ok());
    module->reset();
    ASSERT_TRUE(std::filesystem::exists(*path)) << "tmp.dll stays at the end of a run";

    // The next run of the elevated copy.
    auto next_run = platform::win32::make_library_files(elevated, administrators, administrators_own_it);
    const auto again = next_run->temporary_library_path();
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_FALSE(std::filesystem::exists(*again)) << "the earlier run's tmp.dll went with its folder";
    EXPECT_TRUE(next_run->write_and_load(*again, resources::stored_library()).ok());
}

// The elevated copy's folder goes with the run that made it: once its
// library files are done with (the program's end), tmp.dll and the folder are
// removed, the usual folder as well as one under an unpredictable name. What
// it did not make stays: an earlier folder under the usual name that it
// refused, with everything in it.
TEST(ElevatedCopy, RemovesTheFolderItMadeOnceDone) {
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    const auto theirs = administrators / L"theirs.txt";
    auto elevated = [] { return Result<bool>(true); };
    struct Case {
        const char* name;
        bool earlier_folder_refused;
    };
    for (const Case& test : {Case{"the usual folder", false}, Case{"an unpredictable folder", true}}) {
        SCOPED_TRACE(test.name);
        if (test.earlier_folder_refused) {
            std::filesystem::create_directories(administrators);
            std::ofstream(theirs) << "not the program's";
        }
        std::filesystem::path made;
        {
            auto files = platform::win32::make_library_files(elevated, administrators,
                                                             owner_answers(!test.earlier_folder_refused));
            const auto path = files->temporary_library_path();
            ASSERT_TRUE(path.ok()) << path.error().message;
            made = path->parent_path();
            EXPECT_EQ(made != administrators, test.earlier_folder_refused) << made.string();
            auto module = files->write_and_load(*path, resources::stored_library());
            ASSERT_TRUE(module.ok()) << module.error().message;
            module->reset();
        }
        EXPECT_FALSE(std::filesystem::exists(made)) << "left behind: " << made.string();
    }
    EXPECT_TRUE(std::filesystem::exists(theirs)) << "removed what it did not make";
    const auto entries = std::distance(std::filesystem::directory_iterator(folder.path()),
                                       std::filesystem::directory_iterator());
    EXPECT_EQ(entries, 1) << "only the refused folder is left";
}

// What stands under the made folder's name at the end is not necessarily
// that folder: it may have been renamed away, and a new folder, with a
// tmp.dll of its own, or a directory link to the renamed one put under its
// name. The end removes only the very folder it made, known by its file ID
// and opened as itself: here nothing, and both folders keep their tmp.dll.
TEST(ElevatedCopy, AtItsEndRemovesNothingThatTookTheMadeFoldersName) {
    struct Case {
        const char* name;
        bool link;  // a directory link to the renamed folder, else a new folder
    };
    for (const Case& test : {Case{"a new folder", false}, Case{"a directory link", true}}) {
        SCOPED_TRACE(test.name);
        test::TestFolder folder;
        const auto administrators = folder.path() / L"tolk-updater";
        const auto moved = folder.path() / L"renamed";
        {
            auto files = platform::win32::make_library_files([] { return Result<bool>(true); }, administrators,
                                                             administrators_own_it);
            const auto path = files->temporary_library_path();
            ASSERT_TRUE(path.ok()) << path.error().message;
            ASSERT_EQ(path->parent_path(), administrators);
            auto module = files->write_and_load(*path, resources::stored_library());
            ASSERT_TRUE(module.ok()) << module.error().message;
            module->reset();
            if (!MoveFileW(administrators.c_str(), moved.c_str())) {
                // The folder is held open without delete sharing while its
                // library files live: nothing can take its name then.
                EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
                EXPECT_TRUE(std::filesystem::exists(*path));
                continue;
            }
            if (test.link) {
                if (!CreateSymbolicLinkW(administrators.c_str(), moved.c_str(),
                                         SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
                    GTEST_SKIP() << "this system makes no directory link (CreateSymbolicLinkW: " << GetLastError()
                                 << ")";
                }
                // Wine's link is no reparse point: to Win32 it is the renamed
                // folder itself under a second name, file ID and all.
                const DWORD attributes = GetFileAttributesW(administrators.c_str());
                if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
                    GTEST_SKIP() << "this system's directory link is no reparse point";
                }
            } else {
                std::filesystem::create_directory(administrators);
                std::ofstream(administrators / L"tmp.dll") << "another's";
            }
        }  // the library files are done with: the program's end
        EXPECT_TRUE(std::filesystem::exists(moved / L"tmp.dll")) << "the renamed folder lost its tmp.dll";
        EXPECT_TRUE(std::filesystem::is_directory(moved)) << "the renamed folder was removed";
        if (test.link) {
            EXPECT_NE(GetFileAttributesW(administrators.c_str()), INVALID_FILE_ATTRIBUTES) << "the link was removed";
        } else {
            EXPECT_EQ(read_file(administrators / L"tmp.dll"), (std::vector<char>{'a', 'n', 'o', 't', 'h', 'e', 'r', '\'', 's'}))
                << "the new folder's tmp.dll was removed or changed";
        }
    }
}

// Only administrators (and SYSTEM) can write in it, whatever the folder above
// allows. Real Windows only: Wine keeps no access rules on files.
TEST(ElevatedCopy, OnlyAdministratorsCanWriteInItsFolder) {
    if (under_wine()) GTEST_SKIP() << "Wine keeps no security descriptor on files";
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    auto files = platform::win32::make_library_files([] { return Result<bool>(true); }, administrators,
                                                     &platform::win32::owned_by_administrators);
    ASSERT_TRUE(files->temporary_library_path().ok());
    const AccessRules rules = access_rules(administrators);
    EXPECT_TRUE(rules.owned_by_administrators);
    EXPECT_TRUE(rules.protected_from_inheritance) << "nothing inherited from the folder above";
    EXPECT_THAT(rules.allowed,
                ::testing::UnorderedElementsAre(std::pair<std::string, ACCESS_MASK>{"SYSTEM", FILE_ALL_ACCESS},
                                                std::pair<std::string, ACCESS_MASK>{"Administrators", FILE_ALL_ACCESS}));
}

// What stands under the folder's name and is not a plain folder holding at
// most tmp.dll is refused and left as it is; the elevated copy makes a folder
// under a name that nobody can predict instead.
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
        const auto refused = platform::win32::administrators_folder(administrators, administrators_own_it);
        ASSERT_FALSE(refused.ok());
        EXPECT_THAT(refused.error().message, StartsWith(test.refusal));
        const auto path =
            platform::win32::make_library_files(elevated, administrators, administrators_own_it)->temporary_library_path();
        ASSERT_TRUE(path.ok()) << path.error().message;
        EXPECT_TRUE(unpredictable_beside(path->parent_path(), administrators)) << path->string();
        EXPECT_TRUE(std::filesystem::exists(administrators)) << "left as it was";
        std::filesystem::remove_all(administrators);
    }
}

// True when `held` is a handle on the folder at `path`.
bool holds(HANDLE held, const std::filesystem::path& path) {
    HANDLE other = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (other == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION mine{};
    BY_HANDLE_FILE_INFORMATION theirs{};
    const bool same = GetFileInformationByHandle(held, &mine) && GetFileInformationByHandle(other, &theirs) &&
                      mine.dwVolumeSerialNumber == theirs.dwVolumeSerialNumber &&
                      mine.nFileIndexHigh == theirs.nFileIndexHigh && mine.nFileIndexLow == theirs.nFileIndexLow;
    CloseHandle(other);
    return same;
}

// A standard user may make "tolk-updater" in the system's Temp folder before
// the elevated copy runs, and owns what they make; its owner could turn it
// into a mount point between a check and the delete of its tmp.dll. The
// owner is asked about the folder held open (which real Windows keeps from
// being renamed meanwhile); a folder of anybody but the administrators or
// SYSTEM, or one whose owner cannot be read, is refused with all it holds,
// and the elevated copy goes on in a folder under a name that nobody can
// predict, a new one each run.
TEST(ElevatedCopy, RefusesAnEarlierFolderOfAnybodyButTheAdministrators) {
    test::TestFolder folder;
    const auto administrators = folder.path() / L"tolk-updater";
    const auto moved = folder.path() / L"moved";
    std::filesystem::create_directory(administrators);
    { std::ofstream(administrators / L"tmp.dll") << "squatter's"; }
    auto elevated = [] { return Result<bool>(true); };
    auto squatter_file_kept = [&] {
        const std::vector<char> kept = read_file(administrators / L"tmp.dll");
        return std::string(kept.begin(), kept.end()) == "squatter's";
    };
    struct Case {
        const char* name;
        Result<bool> answer;
        std::string refusal;
    };
    const std::vector<Case> cases{
        {"another owner", false,
         administrators.string() + " is owned by neither the administrators nor SYSTEM: refused, left as it is"},
        {"owner unreadable", Error{"Access is denied. (os error 5)"},
         "cannot read the owner of " + administrators.string() + ": Access is denied. (os error 5)"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        bool asked_about_it = false;
        bool could_be_moved = false;
        auto owner_check = [&](HANDLE held) {
            asked_about_it = holds(held, administrators);
            // Wine renames a folder that is held open without delete sharing.
            if (!under_wine()) could_be_moved = MoveFileW(administrators.c_str(), moved.c_str()) != 0;
            return test.answer;
        };
        const auto refused = platform::win32::administrators_folder(administrators, owner_check);
        EXPECT_TRUE(asked_about_it) << "the owner was not asked about the folder held open";
        EXPECT_FALSE(could_be_moved) << "the folder could be renamed while its owner was asked";
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error().message, test.refusal);
        EXPECT_TRUE(squatter_file_kept()) << "touched something inside";
    }

    const auto squatted = owner_answers(false);
    const auto first = platform::win32::make_library_files(elevated, administrators, squatted)->temporary_library_path();
    const auto second = platform::win32::make_library_files(elevated, administrators, squatted)->temporary_library_path();
    ASSERT_TRUE(first.ok()) << first.error().message;
    ASSERT_TRUE(second.ok()) << second.error().message;
    EXPECT_TRUE(unpredictable_beside(first->parent_path(), administrators)) << first->string();
    EXPECT_TRUE(unpredictable_beside(second->parent_path(), administrators)) << second->string();
    EXPECT_NE(first->parent_path(), second->parent_path()) << "a new name each run";
    EXPECT_TRUE(squatter_file_kept());

    // An earlier run's folder of the administrators' own is made fresh.
    auto files = platform::win32::make_library_files(elevated, administrators, administrators_own_it);
    const auto path = files->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_EQ(path->parent_path(), administrators);
    EXPECT_FALSE(std::filesystem::exists(*path)) << "the earlier tmp.dll went with its folder";
}

// The owner as the system keeps it: the folder that the elevated copy makes
// is the administrators', a folder that an unelevated program makes is its
// user's. Real Windows only: Wine keeps no security descriptors on files.
TEST(ElevatedCopy, OwnerIsReadThroughTheHandle) {
    if (under_wine()) GTEST_SKIP() << "Wine keeps no security descriptor on files";
    test::TestFolder folder;
    const auto elevated = platform::win32::process_is_elevated();
    ASSERT_TRUE(elevated.ok()) << elevated.error().message;
    auto examined = folder.path();
    if (*elevated) {
        examined /= L"tolk-updater";
        const auto made = platform::win32::administrators_folder(examined, administrators_own_it);
        ASSERT_TRUE(made.ok()) << made.error().message;
    }
    HANDLE held = CreateFileW(examined.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    const auto owned = platform::win32::owned_by_administrators(held);
    CloseHandle(held);
    ASSERT_TRUE(owned.ok()) << owned.error().message;
    EXPECT_EQ(*owned, *elevated) << (*elevated ? "the elevated copy's folder" : "an unelevated user's folder");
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
    const auto refused = platform::win32::administrators_folder(administrators, administrators_own_it);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message, administrators.string() + " is a reparse point: refused");
    const auto path = platform::win32::make_library_files([] { return Result<bool>(true); }, administrators,
                                                          administrators_own_it)
                          ->temporary_library_path();
    ASSERT_TRUE(path.ok()) << path.error().message;
    EXPECT_TRUE(unpredictable_beside(path->parent_path(), administrators)) << path->string();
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
