/*
 * While a Capture lives, its Sink receives every line the installed filter passes, formatted by
 * LineFormatter; lines() copies them under the sink's lock, and the destructor uninstalls the
 * process-wide logger, whichever one is installed by then.
 */
#include "log/capture.hpp"

#include <mutex>

#include <spdlog/sinks/base_sink.h>

namespace tolk::log {

class Capture::Sink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    std::vector<std::string> lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        std::string line(formatted.data(), formatted.size());
        // LineFormatter ends each line with a newline; dropping it makes each stored line equal to
        // format_line's text without the newline.
        if (!line.empty() && line.back() == '\n') line.pop_back();
        lines_.push_back(std::move(line));
    }
    void flush_() override {}

private:
    std::vector<std::string> lines_;  // guarded by base_sink's mutex_
};

Capture::Capture(Filter filter) : sink_(std::make_shared<Sink>()) { install(Config{std::move(filter), false}, sink_); }

Capture::~Capture() { uninstall(); }

std::vector<std::string> Capture::lines() const { return sink_->lines(); }

}  // namespace tolk::log
