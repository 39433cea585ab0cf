// Fakes of the vendor library and of the OS layer for the device tests.
//
// The library's exports are plain C functions without a context, so the fake
// library is one process-wide script (FakeJl::current()); each test resets it
// through its fixture. Drives come from the same script: a letter is present
// when something was plugged under it.
#pragma once

#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "devices/backend.hpp"
#include "devices/jl_library.hpp"
#include "platform/platform.hpp"

namespace tolk::testing {

struct UpgradeAttempt {
    std::vector<std::uint32_t> reports;  // percentages passed to the callback, in order
    std::int32_t code = 0;               // what JL_upgradeDevice returns
};

class FakeJl {
public:
    static FakeJl& current() {
        static FakeJl instance;
        return instance;
    }

    void reset() {
        std::lock_guard lock(mutex_);
        drives_.clear();
        query_codes_.clear();
        preparation_codes_ = {0, 0, 0};
        missing_.clear();
        attempts_.clear();
        upgrade_hook_ = nullptr;
        query_hook_ = nullptr;
        reports_from_other_thread_ = false;
        calls_.clear();
        calls_without_module_ = 0;
        reused_buffers_ = 0;
        last_progress_ = nullptr;
        loaded_modules_ = 0;
        mask_.store(0);
    }

    // A device in update mode under `letter`, reporting `identity` (zero-terminated).
    void plug(char letter, std::string_view identity) {
        std::vector<unsigned char> bytes(identity.begin(), identity.end());
        plug_bytes(letter, bytes);
    }
    // A device reporting raw bytes (written as given, then a zero byte if there is room).
    void plug_bytes(char letter, std::vector<unsigned char> bytes) {
        std::lock_guard lock(mutex_);
        drives_[letter] = std::move(bytes);
        update_mask();
    }
    // A drive that is no device: the query answers `code`.
    void plain_drive(char letter, std::int32_t code = 1) {
        std::lock_guard lock(mutex_);
        query_codes_[letter] = code;
        update_mask();
    }
    void unplug(char letter) {
        std::lock_guard lock(mutex_);
        drives_.erase(letter);
        query_codes_.erase(letter);
        update_mask();
    }
    std::uint32_t mask() const { return mask_.load(); }

    void set_preparation_codes(std::int32_t load, std::int32_t crc, std::int32_t pid_vid) {
        std::lock_guard lock(mutex_);
        preparation_codes_ = {load, crc, pid_vid};
    }
    void set_missing(std::set<std::string> exports) {
        std::lock_guard lock(mutex_);
        missing_ = std::move(exports);
    }
    void script_upgrades(std::vector<UpgradeAttempt> attempts) {
        std::lock_guard lock(mutex_);
        attempts_.assign(attempts.begin(), attempts.end());
    }
    // Runs inside JL_upgradeDevice, before the reports.
    void on_upgrade(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        upgrade_hook_ = std::move(hook);
    }
    // Runs inside JL_queryDevicePidVid.
    void on_query(std::function<void()> hook) {
        std::lock_guard lock(mutex_);
        query_hook_ = std::move(hook);
    }
    void report_from_other_thread(bool other) {
        std::lock_guard lock(mutex_);
        reports_from_other_thread_ = other;
    }

    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int count(std::string_view prefix) const {
        std::lock_guard lock(mutex_);
        int found = 0;
        for (const auto& call : calls_) found += call.starts_with(prefix) ? 1 : 0;
        return found;
    }
    int loaded_modules() const { return loaded_modules_.load(); }
    // The progress callback of the last JL_upgradeDevice call: a library may
    // keep it and call it late.
    devices::JlProgressCallback last_progress_callback() const { return last_progress_.load(); }
    // Calls that began or ended while no fake library was loaded.
    int calls_without_module() const { return calls_without_module_.load(); }
    // Queries whose text buffers were not all zero on entry.
    int reused_buffers() const { return reused_buffers_.load(); }

    class Module final : public platform::Module {
    public:
        Module() { ++current().loaded_modules_; }
        ~Module() override { --current().loaded_modules_; }
        Result<void*> symbol(const char* name) override { return current().lookup(name); }
    };

private:
    void update_mask() {
        std::uint32_t mask = 0;
        for (const auto& [letter, bytes] : drives_) mask |= 1u << (letter - 'A');
        for (const auto& [letter, code] : query_codes_) mask |= 1u << (letter - 'A');
        mask_.store(mask);
    }

    void record(std::string call) {
        if (loaded_modules_.load() == 0) ++calls_without_module_;
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    void check_still_loaded() {
        if (loaded_modules_.load() == 0) ++calls_without_module_;
    }

    Result<void*> lookup(const char* name) {
        std::lock_guard lock(mutex_);
        if (missing_.count(name) != 0) return Error{std::string("undefined symbol: ") + name};
        const std::string_view wanted(name);
        if (wanted == "JL_loadUfwData") return reinterpret_cast<void*>(&load_ufw_data);
        if (wanted == "JL_getUfwCrc") return reinterpret_cast<void*>(&get_ufw_crc);
        if (wanted == "JL_getUfwPidVid") return reinterpret_cast<void*>(&get_ufw_pid_vid);
        if (wanted == "JL_queryDevicePidVid") return reinterpret_cast<void*>(&query_device_pid_vid);
        if (wanted == "JL_upgradeDevice") return reinterpret_cast<void*>(&upgrade_device);
        return Error{std::string("undefined symbol: ") + name};
    }

    static std::int32_t load_ufw_data(const std::uint8_t*, std::uint32_t length) {
        current().record("JL_loadUfwData(" + std::to_string(length) + ")");
        std::lock_guard lock(current().mutex_);
        return current().preparation_codes_[0];
    }
    static std::int32_t get_ufw_crc(std::uint16_t* crc16, std::uint32_t* crc32) {
        current().record("JL_getUfwCrc(" + std::to_string(*crc16) + "," + std::to_string(*crc32) + ")");
        std::lock_guard lock(current().mutex_);
        return current().preparation_codes_[1];
    }
    static std::int32_t get_ufw_pid_vid(char*, std::int32_t first_size, char*, std::int32_t second_size) {
        current().record("JL_getUfwPidVid(" + std::to_string(first_size) + "," + std::to_string(second_size) + ")");
        std::lock_guard lock(current().mutex_);
        return current().preparation_codes_[2];
    }
    static std::int32_t query_device_pid_vid(char letter, char* first, std::int32_t first_size, char* second,
                                             std::int32_t second_size) {
        FakeJl& fake = current();
        fake.record(std::string("JL_queryDevicePidVid(") + letter + ")");
        std::function<void()> hook;
        std::vector<unsigned char> bytes;
        std::int32_t code = 1;
        {
            std::lock_guard lock(fake.mutex_);
            hook = fake.query_hook_;
            if (auto found = fake.drives_.find(letter); found != fake.drives_.end()) {
                bytes = found->second;
                code = 0;
            } else if (auto plain = fake.query_codes_.find(letter); plain != fake.query_codes_.end()) {
                code = plain->second;
            }
        }
        if (hook) hook();
        // Fresh buffers: anything but zero would show a reused buffer.
        for (std::int32_t index = 0; index < first_size; ++index) {
            if (first[index] != 0 || second[index] != 0) ++fake.reused_buffers_;
        }
        if (code == 0) {
            const std::size_t length = std::min<std::size_t>(bytes.size(), static_cast<std::size_t>(first_size));
            std::memcpy(first, bytes.data(), length);
            if (length < static_cast<std::size_t>(first_size)) first[length] = '\0';
            std::strncpy(second, "SECOND", static_cast<std::size_t>(second_size));
        }
        fake.check_still_loaded();
        return code;
    }
    static std::int32_t upgrade_device(char letter, std::int32_t reserved, std::uint8_t flag,
                                       devices::JlProgressCallback progress) {
        FakeJl& fake = current();
        fake.record(std::string("JL_upgradeDevice(") + letter + "," + std::to_string(reserved) + "," +
                    std::to_string(flag) + ")");
        fake.last_progress_.store(progress);
        UpgradeAttempt attempt{{}, -9};  // unscripted: fails
        std::function<void()> hook;
        bool other_thread = false;
        {
            std::lock_guard lock(fake.mutex_);
            if (!fake.attempts_.empty()) {
                attempt = fake.attempts_.front();
                fake.attempts_.pop_front();
            }
            hook = fake.upgrade_hook_;
            other_thread = fake.reports_from_other_thread_;
        }
        if (hook) hook();
        auto report = [&] {
            for (std::uint32_t percent : attempt.reports) progress(percent);
        };
        if (other_thread) {
            std::thread(report).join();
        } else {
            report();
        }
        fake.check_still_loaded();
        return attempt.code;
    }

    mutable std::mutex mutex_;
    std::map<char, std::vector<unsigned char>> drives_;
    std::map<char, std::int32_t> query_codes_;
    std::array<std::int32_t, 3> preparation_codes_{0, 0, 0};
    std::set<std::string> missing_;
    std::deque<UpgradeAttempt> attempts_;
    std::function<void()> upgrade_hook_;
    std::function<void()> query_hook_;
    bool reports_from_other_thread_ = false;
    std::vector<std::string> calls_;
    std::atomic<int> loaded_modules_{0};
    std::atomic<int> calls_without_module_{0};
    std::atomic<int> reused_buffers_{0};
    std::atomic<std::uint32_t> mask_{0};
    std::atomic<devices::JlProgressCallback> last_progress_{nullptr};
};

class FakeDrives final : public platform::Drives {
public:
    std::uint32_t mask() override { return FakeJl::current().mask(); }
};

// Writes the library file for real (in the test's own folder) and "loads" the
// fake library.
class FakeLibraryFiles final : public platform::LibraryFiles {
public:
    explicit FakeLibraryFiles(std::filesystem::path folder) : folder_(std::move(folder)) {}

    Result<std::filesystem::path> temporary_library_path() override { return folder_ / "tmp.dll"; }

    Result<std::unique_ptr<platform::Module>> write_and_load(const std::filesystem::path& path,
                                                             std::span<const std::byte> bytes) override {
        // A fresh name per write, as the real layer does: two families may
        // prepare their libraries at the same time.
        std::filesystem::path fresh = path;
        fresh += ".new" + std::to_string(++writes);
        {
            std::ofstream file(fresh, std::ios::binary);
            if (!file) return Error{"cannot create the file"};
            file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        }
        std::filesystem::rename(fresh, path);
        if (fail_load) return Error{"cannot load: bad library"};
        return std::unique_ptr<platform::Module>(std::make_unique<FakeJl::Module>());
    }

    Result<void> remove(const std::filesystem::path& path) override {
        ++removals;
        if (fail_remove) return Error{"Permission denied"};
        std::error_code error;
        if (!std::filesystem::remove(path, error)) return Error{error ? error.message() : "No such file or directory"};
        return success();
    }

    std::atomic<int> writes{0};
    std::atomic<int> removals{0};
    std::atomic<bool> fail_load{false};
    std::atomic<bool> fail_remove{false};

private:
    std::filesystem::path folder_;
};

// A folder of the test's own, removed afterwards.
class TempFolder {
public:
    TempFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() /
                ("tolk-devices-test-" + std::to_string(random()) + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The bytes the tests use as the stored library and the two firmware images.
struct StoredData {
    std::vector<std::byte> library = std::vector<std::byte>(4096, std::byte{0x4D});
    std::vector<std::byte> body_firmware = std::vector<std::byte>(482176, std::byte{0xB0});
    std::vector<std::byte> receiver_firmware = std::vector<std::byte>(961024, std::byte{0xD0});
};

}  // namespace tolk::testing
