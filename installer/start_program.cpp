// tolk-start-program.exe PROGRAM: starts PROGRAM with the rights of the
// person at the desktop, for the finish page's "Start now".
//
// Setup runs with administrator rights, perhaps as another account (an
// administrator's password typed by a standard user); a program it started
// itself would run so too. The program goes to the desktop shell instead,
// which starts it with the desktop user's own rights, exactly as the
// program's link opener hands over links (platform::open_link: Explorer's
// ShellExecute for an elevated caller, refused where there is no Explorer
// desktop, as under a service or Wine). Setup carries this program and runs
// it from its temporary folder; it is not installed.
// Status 0 when the shell took the program; 1, with the reason on standard
// error, when it did not; 2 on a wrong command line.
#include <cstdio>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

int wmain(int argc, wchar_t** argv) {
    if (argc != 2 || argv[1][0] == L'\0') {
        std::fputs("usage: tolk-start-program.exe PROGRAM\n", stderr);
        return 2;
    }
    const auto started = tolk::platform::open_link(tolk::platform::win32::to_utf8(argv[1]));
    if (!started) {
        std::fprintf(stderr, "the program was not started: %s\n", started.error().message.c_str());
        return 1;
    }
    return 0;
}
