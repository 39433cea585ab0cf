// For tests: captures the log lines written while it lives.
//
//   tolk::log::Capture capture;                 // everything, trace and above
//   run_the_code_under_test();
//   EXPECT_THAT(capture.lines(), Contains(HasSubstr("ERROR ui::guitar_korvel::firmware: ")));
//
// While a Capture lives it is the process-wide logger; on destruction the
// logger is uninstalled (nothing is written afterwards). Lines are kept
// without colour and without the trailing newline. Thread-safe.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "log/log.hpp"

namespace tolk::log {

class Capture {
public:
    explicit Capture(Filter filter = *Filter::parse("trace"));
    ~Capture();
    Capture(const Capture&) = delete;
    Capture& operator=(const Capture&) = delete;

    std::vector<std::string> lines() const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
};

}  // namespace tolk::log
