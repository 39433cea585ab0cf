// The end of the process (closing the window, the end after the elevated
// relaunch): standard output and the log file keep what was written before
// it, the status is the one asked for, and no DLL's detach code runs
// (ExitProcess would run it after ending the other threads, which can
// deadlock on a lock a killed thread held inside the vendor library or the
// web view's runtime).
#include <windows.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "log/log_file.hpp"
#include "platform/win32/win32.hpp"
#include "test_folder.hpp"

namespace {

namespace fs = std::filesystem;

std::string read_all(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

fs::path own_folder() {
    auto path = tolk::platform::win32::executable_path(GetModuleFileNameW);
    return fs::path(std::wstring(path->begin(), path->end())).parent_path();
}

TEST(ProcessEndTest, EndsWithItsStatusKeepsTheLastLinesAndRunsNoDetachCode) {
    tolk::test::TestFolder folder;
    const fs::path mark = folder.path() / "detached";
    const fs::path out = folder.path() / "out.txt";
    const fs::path logs = folder.path() / "state";
    ASSERT_TRUE(SetEnvironmentVariableW(L"TOLK_DETACH_MARK", mark.c_str()));

    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE output = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(output, INVALID_HANDLE_VALUE);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = output;
    startup.hStdError = output;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    std::wstring command = L"\"" + (own_folder() / L"ending_program.exe").wstring() + L"\" 7 \"" + logs.wstring() + L"\"";
    PROCESS_INFORMATION process{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process))
        << GetLastError();
    CloseHandle(output);
    ASSERT_EQ(WaitForSingleObject(process.hProcess, 60000), WAIT_OBJECT_0) << "the process did not end";
    DWORD status = 0;
    GetExitCodeProcess(process.hProcess, &status);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);

    EXPECT_EQ(status, 7u);
    EXPECT_NE(read_all(out).find("the last line before the end"), std::string::npos) << read_all(out);
    const fs::path log_file = tolk::log::program_log_file(logs);
    EXPECT_NE(read_all(log_file).find("the last log line before the end"), std::string::npos)
        << "no line in " << log_file;
    EXPECT_FALSE(fs::exists(mark)) << "a DLL's detach code ran at the end";
}

}  // namespace
