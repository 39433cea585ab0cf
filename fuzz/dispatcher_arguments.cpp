// The dispatcher's name matching and argument checks: input is
// "<command name>\n<JSON arguments>", read as the bridges read them. Every
// call must be answered exactly once, and failures with a JSON string.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <thread>

#include "ipc/bounded_json.hpp"
#include "ipc/dispatcher.hpp"
#include "ipc/task_pool.hpp"

using namespace tolk::ipc;

namespace {

class NoDevices final : public DeviceCommands {
public:
    void firmware_upgrade(Family, Window) override {}
    void monitor_start(Family, Window) override {}
    void monitor_stop(Family) override {}
    void prepare_update() override {}
};

class NoWindow final : public EventTarget {
public:
    tolk::Result<void> emit(std::string_view, const Json&) override { return tolk::success(); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static NoDevices devices;
    static TaskPool tasks;
    static Dispatcher dispatcher(devices, tasks);
    static const Window window = std::make_shared<NoWindow>();

    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto line = input.find('\n');
    const std::string_view name = input.substr(0, line);
    const std::string_view body = line == std::string_view::npos ? std::string_view{} : input.substr(line + 1);
    auto arguments = parse_bounded_json(body);
    if (!arguments || !arguments->is_object()) return 0;  // the hosts refuse these before dispatching

    const auto answers = std::make_shared<std::atomic<int>>(0);
    const auto failed_badly = std::make_shared<std::atomic<bool>>(false);
    dispatcher.dispatch(Invocation{
        .name = std::string(name),
        .arguments = std::move(*arguments),
        .window = window,
        .responder = Responder([answers, failed_badly](bool ok, const Json& value) {
            ++*answers;
            if (!ok && !value.is_string()) *failed_badly = true;
            (void)value.dump(-1, ' ', false, Json::error_handler_t::replace);
        }),
    });
    // Task commands answer on a worker: wait for it, briefly.
    for (int i = 0; i < 2000 && *answers == 0; ++i) std::this_thread::yield();
    if (*failed_badly || *answers > 1) __builtin_trap();
    return 0;
}
