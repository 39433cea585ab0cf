// The awake hold on Windows: a power request (PowerCreateRequest) whose text
// is the reason, set for PowerRequestSystemRequired (no sleep while it is
// set, whatever the idle timer says) and PowerRequestDisplayRequired (the
// display stays on), cleared and closed when the hold is destroyed.
//
// A power request belongs to the process, not to a thread: the flash's
// thread may take it and another thread destroy it. SetThreadExecutionState
// is not used, not even where power requests are missing (Wine): its state
// belongs to the calling thread, carries no reason that the system could
// show, and every Windows the program runs on (10 and later) has power
// requests.
//
// A power request does not hold back a shutdown or log-off: on Windows only a
// top-level window can ask that (WM_QUERYENDSESSION answered FALSE with
// ShutdownBlockReasonCreate), which is the window host's business, not this
// hold's.
//
// What only a real Windows shows: the request listed by `powercfg /requests`
// (under SYSTEM and DISPLAY, with the reason) while a flash runs, and the
// machine not sleeping at its idle timeout. Wine (8.0) has no power requests:
// its PowerCreateRequest fails with ERROR_CALL_NOT_IMPLEMENTED, so under Wine
// the hold is an error that the flash logs and goes on without.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/platform.hpp"
#include "platform/win32/win32.hpp"

namespace tolk::platform {
namespace win32 {
namespace {

class SystemPowerRequests final : public PowerRequests {
public:
    HANDLE create(REASON_CONTEXT& context) override { return ::PowerCreateRequest(&context); }
    bool set(HANDLE request, POWER_REQUEST_TYPE type) override { return ::PowerSetRequest(request, type) != 0; }
    bool clear(HANDLE request, POWER_REQUEST_TYPE type) override { return ::PowerClearRequest(request, type) != 0; }
    void close(HANDLE request) override { ::CloseHandle(request); }
    DWORD last_error() override { return ::GetLastError(); }
};

class PowerRequestHold final : public AwakeHold {
public:
    PowerRequestHold(std::shared_ptr<PowerRequests> power, HANDLE request)
        : power_(std::move(power)), request_(request) {}
    ~PowerRequestHold() override {
        power_->clear(request_, PowerRequestDisplayRequired);
        power_->clear(request_, PowerRequestSystemRequired);
        power_->close(request_);
    }
    PowerRequestHold(const PowerRequestHold&) = delete;
    PowerRequestHold& operator=(const PowerRequestHold&) = delete;

private:
    std::shared_ptr<PowerRequests> power_;
    HANDLE request_;
};

}  // namespace

std::shared_ptr<PowerRequests> system_power_requests() { return std::make_shared<SystemPowerRequests>(); }

Result<std::unique_ptr<AwakeHold>> hold_awake(std::string_view reason, std::shared_ptr<PowerRequests> power) {
    // The system copies the text when it makes the request.
    std::wstring text = to_wide(reason);
    REASON_CONTEXT context{};
    context.Version = POWER_REQUEST_CONTEXT_VERSION;
    context.Flags = POWER_REQUEST_CONTEXT_SIMPLE_STRING;
    context.Reason.SimpleReasonString = text.data();
    HANDLE request = power->create(context);
    if (request == INVALID_HANDLE_VALUE || request == nullptr) {
        return Error{"PowerCreateRequest failed: " + os_error_text(power->last_error())};
    }
    if (!power->set(request, PowerRequestSystemRequired)) {
        DWORD code = power->last_error();
        power->close(request);
        return Error{"PowerSetRequest (system required) failed: " + os_error_text(code)};
    }
    if (!power->set(request, PowerRequestDisplayRequired)) {
        DWORD code = power->last_error();
        power->clear(request, PowerRequestSystemRequired);
        power->close(request);
        return Error{"PowerSetRequest (display required) failed: " + os_error_text(code)};
    }
    return std::unique_ptr<AwakeHold>(std::make_unique<PowerRequestHold>(std::move(power), request));
}

}  // namespace win32

Result<std::unique_ptr<AwakeHold>> hold_awake(std::string_view reason) {
    return win32::hold_awake(reason, win32::system_power_requests());
}

}  // namespace tolk::platform
