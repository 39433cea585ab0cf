// Test helpers of the Windows tests: a fresh folder per test and the files
// the build puts beside the test program.
#pragma once

#include <windows.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>

namespace tolk::test {

// A new empty folder in the temporary folder, removed with its content.
class TestFolder {
public:
    TestFolder() {
        static std::atomic<int> counter{0};
        wchar_t temp[MAX_PATH + 1] = {};
        GetTempPathW(MAX_PATH + 1, temp);
        path_ = std::filesystem::path(temp) /
                (L"tolk-test-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(counter++));
        // Wine hands out the same process ids again: a folder of an earlier
        // run under this name is emptied first.
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
        std::filesystem::create_directories(path_);
    }
    ~TestFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    TestFolder(const TestFolder&) = delete;
    TestFolder& operator=(const TestFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A file that the build copied next to the running test program.
inline std::filesystem::path beside_this_program(const std::wstring& name) {
    wchar_t own[1024] = {};
    GetModuleFileNameW(nullptr, own, 1024);
    return std::filesystem::path(own).parent_path() / name;
}

}  // namespace tolk::test
