// The JL firmware-upgrade library as the program uses it: the five exports it
// calls, their C signatures, and a loaded instance holding each entry point
// or the error of its lookup.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "common/result.hpp"
#include "platform/platform.hpp"

namespace tolk::devices {

// The library's exports. All return 0 on success, any other value on failure.
extern "C" {
// Reports one percentage of a running upgrade; no context argument.
typedef void (*JlProgressCallback)(std::uint32_t percent);
typedef std::int32_t (*JlLoadUfwData)(const std::uint8_t* image, std::uint32_t length);
typedef std::int32_t (*JlGetUfwCrc)(std::uint16_t* crc16, std::uint32_t* crc32);
typedef std::int32_t (*JlGetUfwPidVid)(char* first, std::int32_t first_size, char* second,
                                       std::int32_t second_size);
typedef std::int32_t (*JlQueryDevicePidVid)(char drive_letter, char* first, std::int32_t first_size,
                                            char* second, std::int32_t second_size);
typedef std::int32_t (*JlUpgradeDevice)(char drive_letter, std::int32_t reserved, std::uint8_t flag,
                                        JlProgressCallback progress);
}

// The size of every text buffer handed to the library.
inline constexpr std::int32_t kJlTextSize = 28;

inline constexpr std::string_view kExpectedFunctionMessage = "Expected function, got error.";

// One export: the resolved function, or the error of its lookup. Calling one
// that holds an error does not call anything and fails with
// "Expected function, got error. <lookup error>".
template <class Function>
class EntryPoint {
public:
    explicit EntryPoint(Result<void*> lookup) {
        if (lookup.ok()) {
            state_ = reinterpret_cast<Function>(lookup.value());
        } else {
            state_ = lookup.error();
        }
    }

    bool resolved() const { return state_.index() == 0; }

    template <class... Args>
    Result<std::int32_t> operator()(Args&&... args) const {
        if (const auto* error = std::get_if<Error>(&state_)) {
            return Error{std::string(kExpectedFunctionMessage) + " " + error->message};
        }
        return std::get<Function>(state_)(std::forward<Args>(args)...);
    }

private:
    std::variant<Function, Error> state_;
};

// A loaded copy of the library with its five entry points, looked up in this
// order: JL_loadUfwData, JL_getUfwPidVid, JL_getUfwCrc, JL_queryDevicePidVid,
// JL_upgradeDevice. Usable even when some lookups failed. Destroying it
// unloads the library, so whoever calls into it keeps it alive meanwhile
// (callers hold a std::shared_ptr for the length of their calls).
class JlLibrary {
public:
    explicit JlLibrary(std::unique_ptr<platform::Module> module);
    JlLibrary(const JlLibrary&) = delete;
    JlLibrary& operator=(const JlLibrary&) = delete;

private:
    // Declared first so that it is destroyed (unloaded) last.
    std::unique_ptr<platform::Module> module_;

public:
    const EntryPoint<JlLoadUfwData> load_ufw_data;
    const EntryPoint<JlGetUfwPidVid> get_ufw_pid_vid;
    const EntryPoint<JlGetUfwCrc> get_ufw_crc;
    const EntryPoint<JlQueryDevicePidVid> query_device_pid_vid;
    const EntryPoint<JlUpgradeDevice> upgrade_device;
};

}  // namespace tolk::devices
