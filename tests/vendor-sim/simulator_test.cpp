// The simulated library's contract: image checks, what it reports, device
// queries, and how a flash runs and ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

#include "sim_support.hpp"

namespace tolk::sim_testing {
namespace {

// A small image made by tools/make-firmware.mjs: targets TST_ALPHA and
// TST_BETA, version "test-7", 1,280 bytes.
std::vector<std::uint8_t> small_image() { return read_bytes(TOLK_TEST_SMALL_IMAGE); }

// The bytes are read little-endian, so 01 02 03 04 gives 0x04030201. The top byte is widened to
// unsigned 32 bits before its shift, so a value of 0x80 or more does not land in int's sign bit.
std::uint32_t read_u32(const std::vector<std::uint8_t>& bytes, std::size_t offset)
{
    return bytes[offset] | (bytes[offset + 1] << 8) | (bytes[offset + 2] << 16) |
           (static_cast<std::uint32_t>(bytes[offset + 3]) << 24);
}

// CRC-16/CCITT-FALSE, written independently of the simulator's.
std::uint16_t crc16_ccitt(const std::uint8_t* data, std::size_t length)
{
    // The CRC starts at 0xFFFF and uses polynomial 0x1021, most significant bit first, with no
    // final inversion. The mask keeps each step to 16 bits because unsigned is wider. The
    // check-value test below confirms the result.
    unsigned crc = 0xFFFF;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= static_cast<unsigned>(data[i]) << 8;
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 0x8000) ? ((crc << 1) ^ 0x1021) & 0xFFFF : (crc << 1) & 0xFFFF;
    }
    return static_cast<std::uint16_t>(crc);
}

class SimulatedLibrary : public ::testing::Test {
protected:
    // ProgressLog is static, and taking it clears both the values and the report hook between
    // tests.
    void TearDown() override { ProgressLog::take(); }

    // The device on `drive` goes away (its descriptor removed) when the
    // progress reaches 20 %.
    void unplug_at_20_percent(char drive) {
        // on_report takes a plain function pointer, so the lambda cannot capture anything. The
        // path reaches it through this static, which each call overwrites.
        static std::filesystem::path descriptor;  // the report hook is a plain function
        descriptor = drives.descriptor(drive);
        ProgressLog::on_report([](std::uint32_t percent) {
            // The hook runs inside ProgressLog::record on whichever thread reports, so the
            // descriptor disappears right after the 20 % report is logged.
            if (percent == 20) std::filesystem::remove(descriptor);
        });
    }

    // drives comes first, so TOLK_DRIVES is set before the library is opened, and drives outlives
    // the library.
    TempDrives drives;
    SimLibrary jl{JL_SIM_LIBRARY};
    // Kept as a member, so these bytes outlive every load_image(small) in a test; the library
    // keeps the image's address.
    const std::vector<std::uint8_t> small = small_image();
};

// ---- Image checks --------------------------------------------------------

struct ImageCase {
    const char* name;
    // Damages a copy of a good image in one particular way.
    std::function<void(std::vector<std::uint8_t>&)> spoil;
    int32_t expected;
};
void PrintTo(const ImageCase& c, std::ostream* out) { *out << c.name; }

class ImageChecks : public SimulatedLibrary, public ::testing::WithParamInterface<ImageCase> {};

// A refused image must not leave the earlier good one in place. Afterwards there is nothing to
// report or flash, and the refused flash gives no progress reports.
TEST_P(ImageChecks, RefusedImageLeavesNoImageLoaded)
{
    std::vector<std::uint8_t> image = small_image();
    ASSERT_EQ(jl.load_image(image), JL_SIM_OK);  // a good image first: the refusal must drop it

    // A copy, so the good image that was loaded stays untouched while this one is spoiled.
    std::vector<std::uint8_t> spoiled = image;
    GetParam().spoil(spoiled);
    EXPECT_EQ(jl.load_image(spoiled), GetParam().expected);

    char pid[28];
    char vid[28];
    EXPECT_EQ(jl.get_pid_vid(pid, 28, vid, 28), JL_SIM_ERR_NO_IMAGE);
    drives.plug('E', "identity=TST_ALPHA\nduration-ms=0\n");
    EXPECT_EQ(jl.upgrade('E', 0, 1, ProgressLog::record), JL_SIM_ERR_NO_IMAGE);
    EXPECT_TRUE(ProgressLog::take().empty());
}

// Offsets as the cases use them: the header is 256 bytes, byte 8 is the format version and byte 11
// is part of the header size. Byte 12 is the target count, which must be 1 to 8 and no more than
// the targets filled in (two here). Targets are 24-byte texts from byte 16; each must end in a
// zero, and unused slots must be all zero. The version is 32 bytes from 208 and must not be empty,
// and byte 250 must be zero. One byte more or fewer at the end is a format error; only a changed
// payload or recorded CRC gives the CRC error.
INSTANTIATE_TEST_SUITE_P(
    SimulatedLibrary, ImageChecks,
    ::testing::Values(
        ImageCase{"ShorterThanHeader", [](auto& i) { i.resize(255); }, JL_SIM_ERR_IMAGE},
        ImageCase{"Empty", [](auto& i) { i.clear(); }, JL_SIM_ERR_IMAGE},
        ImageCase{"WrongMagic", [](auto& i) { i[0] = 'X'; }, JL_SIM_ERR_IMAGE},
        ImageCase{"FormatVersion2", [](auto& i) { i[8] = 2; }, JL_SIM_ERR_IMAGE},
        ImageCase{"WrongHeaderSize", [](auto& i) { i[11] = 2; }, JL_SIM_ERR_IMAGE},
        ImageCase{"NoTargets", [](auto& i) { i[12] = 0; }, JL_SIM_ERR_IMAGE},
        ImageCase{"NineTargets", [](auto& i) { i[12] = 9; }, JL_SIM_ERR_IMAGE},
        ImageCase{"CountBeyondFilledTargets", [](auto& i) { i[12] = 3; }, JL_SIM_ERR_IMAGE},
        ImageCase{"TargetNotTerminated",
                  [](auto& i) { std::memset(i.data() + 16, 'A', 24); }, JL_SIM_ERR_IMAGE},
        ImageCase{"GarbageInUnusedTarget", [](auto& i) { i[16 + 2 * 24 + 5] = 'Q'; }, JL_SIM_ERR_IMAGE},
        ImageCase{"EmptyVersion", [](auto& i) { std::memset(i.data() + 208, 0, 32); }, JL_SIM_ERR_IMAGE},
        ImageCase{"NonZeroReserved", [](auto& i) { i[250] = 1; }, JL_SIM_ERR_IMAGE},
        ImageCase{"TruncatedPayload", [](auto& i) { i.pop_back(); }, JL_SIM_ERR_IMAGE},
        ImageCase{"ExtraBytes", [](auto& i) { i.push_back(0); }, JL_SIM_ERR_IMAGE},
        ImageCase{"PayloadByteChanged", [](auto& i) { i[600] ^= 0x01; }, JL_SIM_ERR_CRC},
        ImageCase{"RecordedCrcChanged", [](auto& i) { i[244] ^= 0x80; }, JL_SIM_ERR_CRC}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SimulatedLibrary, NullImageIsRefused)
{
    // A null pointer with a non-zero length is an argument error rather than a format error.
    EXPECT_EQ(jl.load(nullptr, 1280), JL_SIM_ERR_ARGUMENT);
}

// The pid slot receives the first target and the vid slot the version text.
TEST_F(SimulatedLibrary, ReportsFromTheImageHeader)
{
    std::vector<std::uint8_t> image = small_image();
    ASSERT_EQ(jl.load_image(image), JL_SIM_OK);

    char pid[28];
    char vid[28];
    ASSERT_EQ(jl.get_pid_vid(pid, 28, vid, 28), JL_SIM_OK);
    EXPECT_STREQ(pid, "TST_ALPHA");
    EXPECT_STREQ(vid, "test-7");

    std::uint16_t header_crc = 0;
    std::uint32_t payload_crc = 0;
    ASSERT_EQ(jl.get_crc(&header_crc, &payload_crc), JL_SIM_OK);
    // The payload CRC is the one recorded at byte 244. The header CRC is computed over all 256
    // header bytes, the recorded CRC among them.
    EXPECT_EQ(payload_crc, read_u32(image, 244));
    EXPECT_EQ(header_crc, crc16_ccitt(image.data(), 256));
}

TEST_F(SimulatedLibrary, TestsOwnCrc16MatchesTheStandardCheckValue)
{
    const char* check = "123456789";
    EXPECT_EQ(crc16_ccitt(reinterpret_cast<const std::uint8_t*>(check), 9), 0x29B1);
}

// With no image loaded, both reports fail the same way.
TEST_F(SimulatedLibrary, NothingToReportBeforeAnImageIsLoaded)
{
    char pid[28];
    char vid[28];
    std::uint16_t header_crc = 0;
    std::uint32_t payload_crc = 0;
    EXPECT_EQ(jl.get_pid_vid(pid, 28, vid, 28), JL_SIM_ERR_NO_IMAGE);
    EXPECT_EQ(jl.get_crc(&header_crc, &payload_crc), JL_SIM_ERR_NO_IMAGE);
}

TEST_F(SimulatedLibrary, HeaderTextsThatDoNotFitAreRefusedWithoutWriting)
{
    ASSERT_EQ(jl.load_image(small), JL_SIM_OK);
    char pid[28];
    char vid[28];
    std::memset(pid, '#', sizeof pid);
    // Sizes count the terminating zero, so 9 characters need 10 bytes. A refusal leaves the buffer
    // untouched, as the '#' still in its first byte shows.
    EXPECT_EQ(jl.get_pid_vid(pid, 9, vid, 28), JL_SIM_ERR_BUFFER);  // "TST_ALPHA" needs 10
    EXPECT_EQ(pid[0], '#');
    EXPECT_EQ(jl.get_pid_vid(pid, 10, vid, 28), JL_SIM_OK);
    EXPECT_STREQ(pid, "TST_ALPHA");
}

// ---- Device queries ------------------------------------------------------

struct QueryCase {
    const char* name;
    const char* descriptor;  // null: an empty drive; "-": no drive at all
    char letter;
    int32_t expected;
    // The expected pid, checked only when the query succeeds.
    std::string pid;
};
void PrintTo(const QueryCase& c, std::ostream* out) { *out << c.name; }

class Queries : public SimulatedLibrary, public ::testing::WithParamInterface<QueryCase> {};

// Only drive E is ever prepared, while the letter queried may be a different one.
TEST_P(Queries, ReportOnlyDevicesInUpdateMode)
{
    const QueryCase& c = GetParam();
    if (c.descriptor == nullptr) {
        drives.make_drive('E');
    } else if (std::string(c.descriptor) != "-") {
        drives.plug('E', c.descriptor);
    }
    SimLibrary::Identity identity = jl.identity(c.letter);
    EXPECT_EQ(identity.result, c.expected);
    if (c.expected == JL_SIM_OK) {
        EXPECT_EQ(identity.pid, c.pid);
        // Every device found reports this same vid, whatever its identity.
        EXPECT_EQ(identity.vid, "4C4A");
    }
}

// Comment lines and CRLF line ends are accepted. An unknown key, a missing identity, fail and
// stall together, or an odd number of hex digits make the whole descriptor invalid, and the drive
// then reports no device. A lower-case letter is an argument error here, although the tool accepts
// one.
INSTANTIATE_TEST_SUITE_P(
    SimulatedLibrary, Queries,
    ::testing::Values(
        QueryCase{"NoDrive", "-", 'E', JL_SIM_ERR_NO_DEVICE, ""},
        QueryCase{"EmptyDrive", nullptr, 'E', JL_SIM_ERR_NO_DEVICE, ""},
        QueryCase{"Body", "identity=R73_9E16_245K\n", 'E', JL_SIM_OK, "R73_9E16_245K"},
        QueryCase{"WindowsLineEnds", "# comment\r\nidentity=KRW_7QM42_318F\r\n", 'E', JL_SIM_OK,
                  "KRW_7QM42_318F"},
        QueryCase{"RawBytesAfterTheCode", "identity=R75_W382_245K\nsuffix-hex=FFFE\n", 'E', JL_SIM_OK,
                  "R75_W382_245K\xFF\xFE"},
        QueryCase{"OtherLetter", "identity=R73_9E16_245K\n", 'F', JL_SIM_ERR_NO_DEVICE, ""},
        QueryCase{"LowerCaseLetter", "identity=R73_9E16_245K\n", 'e', JL_SIM_ERR_ARGUMENT, ""},
        QueryCase{"UnknownKey", "identity=R73_9E16_245K\ncolour=red\n", 'E', JL_SIM_ERR_NO_DEVICE, ""},
        QueryCase{"NoIdentity", "duration-ms=5\n", 'E', JL_SIM_ERR_NO_DEVICE, ""},
        QueryCase{"FailAndStall", "identity=X\nfail-at=5\nstall-at=6\n", 'E', JL_SIM_ERR_NO_DEVICE, ""},
        QueryCase{"OddHex", "identity=X\nsuffix-hex=FFF\n", 'E', JL_SIM_ERR_NO_DEVICE, ""}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

// Both buffers are filled with 0xAA, so any byte written past the given size shows.
TEST_F(SimulatedLibrary, QueryNeverWritesBeyondTheGivenSizes)
{
    drives.plug('E', "identity=R73_9E16_245K\n");  // 13 characters
    std::uint8_t pid[40];
    std::uint8_t vid[40];
    std::memset(pid, 0xAA, sizeof pid);
    std::memset(vid, 0xAA, sizeof vid);
    char* pid_text = reinterpret_cast<char*>(pid);
    char* vid_text = reinterpret_cast<char*>(vid);

    // 13 bytes leave no room for the terminating zero, so the query is refused and nothing is
    // written.
    EXPECT_EQ(jl.query('E', pid_text, 13, vid_text, 28), JL_SIM_ERR_BUFFER);
    EXPECT_EQ(pid[0], 0xAA);

    // Just enough on both sides: 14 bytes for the 13-character pid and 5 for the 4-character vid.
    // The byte after each stays 0xAA.
    ASSERT_EQ(jl.query('E', pid_text, 14, vid_text, 5), JL_SIM_OK);
    EXPECT_EQ(std::string(pid_text), "R73_9E16_245K");
    EXPECT_EQ(pid[14], 0xAA);
    EXPECT_EQ(std::string(vid_text), "4C4A");
    EXPECT_EQ(vid[5], 0xAA);

    // A zero size or a null buffer is an argument error rather than a size error.
    EXPECT_EQ(jl.query('E', pid_text, 0, vid_text, 28), JL_SIM_ERR_ARGUMENT);
    EXPECT_EQ(jl.query('E', nullptr, 28, vid_text, 28), JL_SIM_ERR_ARGUMENT);
}

// ---- Flashing ------------------------------------------------------------

struct FlashCase {
    const char* name;
    const char* behaviour;  // descriptor lines after the identity
    int32_t expected;
    std::uint32_t last_percent;
    // Whether the descriptor is still there after the flash, that is, whether the drive is still
    // in update mode.
    bool stays_in_update_mode;
};
void PrintTo(const FlashCase& c, std::ostream* out) { *out << c.name; }

class Flashing : public SimulatedLibrary, public ::testing::WithParamInterface<FlashCase> {};

TEST_P(Flashing, ReportsStepsAndEndsAsTheDeviceSays)
{
    const FlashCase& c = GetParam();
    std::vector<std::uint8_t> image = small_image();
    ASSERT_EQ(jl.load_image(image), JL_SIM_OK);
    // TST_BETA is the image's second target, and a duration of 0 makes the flash instant.
    drives.plug('E', std::string("identity=TST_BETA\nduration-ms=0\n") + c.behaviour);

    EXPECT_EQ(jl.upgrade('E', 0, 1, ProgressLog::record), c.expected);

    std::vector<std::uint32_t> reports = ProgressLog::take();
    ASSERT_FALSE(reports.empty());
    // Reports start at 0 and rise strictly, by at most 5 % at a time.
    EXPECT_EQ(reports.front(), 0u);
    EXPECT_EQ(reports.back(), c.last_percent);
    for (std::size_t i = 1; i < reports.size(); ++i) {
        EXPECT_GT(reports[i], reports[i - 1]);
        EXPECT_LE(reports[i] - reports[i - 1], 5u);
    }
    EXPECT_EQ(std::filesystem::exists(drives.descriptor('E')), c.stays_in_update_mode);
    // The drive folder itself remains in every case; only the descriptor can go.
    EXPECT_TRUE(std::filesystem::is_directory(drives.drive('E')));

    // The device holds the share of the payload that was reported.
    std::vector<std::uint8_t> written = read_bytes(drives.firmware('E'));
    std::size_t payload_length = image.size() - 256;
    // The written file is the payload's first last_percent share, rounded down. A 1,280-byte image
    // has a 1,024-byte payload, so a failure at 40 % leaves 1024 × 40 / 100 = 409 bytes.
    ASSERT_EQ(written.size(), payload_length * c.last_percent / 100);
    EXPECT_TRUE(std::equal(written.begin(), written.end(), image.begin() + 256));
}

// A failure or a stall keeps the device in update mode, and only a plain success removes it. With
// no fail-code the library returns its default, and negative codes come back as given. fail-at 41
// shows that the last report can fall between 2 % steps, and a stall ends the call with success at
// the stall point.
INSTANTIATE_TEST_SUITE_P(
    SimulatedLibrary, Flashing,
    ::testing::Values(FlashCase{"Succeeds", "", JL_SIM_OK, 100, false},
                      FlashCase{"SucceedsAndStays", "after-success=stay\n", JL_SIM_OK, 100, true},
                      FlashCase{"FailsAt40", "fail-at=40\nfail-code=7\n", 7, 40, true},
                      FlashCase{"FailsWithDefaultCode", "fail-at=41\n", JL_SIM_DEFAULT_FAIL_CODE, 41, true},
                      FlashCase{"FailsWithNegativeCode", "fail-at=10\nfail-code=-3\n", -3, 10, true},
                      FlashCase{"FailsAtOnce", "fail-at=0\n", JL_SIM_DEFAULT_FAIL_CODE, 0, true},
                      FlashCase{"FailsAtTheVeryEnd", "fail-at=100\n", JL_SIM_DEFAULT_FAIL_CODE, 100, true},
                      FlashCase{"StallsAt99", "stall-at=99\n", JL_SIM_OK, 99, true},
                      FlashCase{"StallsAt0", "stall-at=0\n", JL_SIM_OK, 0, true}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SimulatedLibrary, EveryTargetOfTheImageIsAccepted)
{
    ASSERT_EQ(jl.load_image(small), JL_SIM_OK);
    // Each success without after-success=stay removes the descriptor, so the drive is plugged
    // again for every code. A null callback is accepted.
    for (const char* code : {"TST_ALPHA", "TST_BETA"}) {
        drives.plug('E', std::string("identity=") + code + "\nduration-ms=0\n");
        EXPECT_EQ(jl.upgrade('E', 0, 1, nullptr), JL_SIM_OK) << code;
    }
}

struct RefusalCase {
    const char* name;
    const char* identity;  // null: no device
    int32_t mode;
    std::uint8_t flags;
    // Whether the caller's copy of the image is altered after it was loaded.
    bool spoil_payload_after_loading;
    int32_t expected;
};
void PrintTo(const RefusalCase& c, std::ostream* out) { *out << c.name; }

class Refusals : public SimulatedLibrary, public ::testing::WithParamInterface<RefusalCase> {};

// A refused flash fails before any progress or writing: there is no report and no firmware file,
// and the descriptor stays as it was.
TEST_P(Refusals, WriteNothingAndReportNothing)
{
    const RefusalCase& c = GetParam();
    std::vector<std::uint8_t> image = small_image();
    ASSERT_EQ(jl.load_image(image), JL_SIM_OK);
    // The library keeps the caller's image: a change after loading is seen.
    if (c.spoil_payload_after_loading) image[300] ^= 0xFF;
    if (c.identity != nullptr) {
        drives.plug('E', std::string("identity=") + c.identity + "\nduration-ms=0\n");
    } else {
        drives.make_drive('E');
    }

    EXPECT_EQ(jl.upgrade('E', c.mode, c.flags, ProgressLog::record), c.expected);
    EXPECT_TRUE(ProgressLog::take().empty());
    EXPECT_FALSE(std::filesystem::exists(drives.firmware('E')));
    EXPECT_EQ(std::filesystem::exists(drives.descriptor('E')), c.identity != nullptr);
}

// The identity must equal a target exactly, so a prefix is not enough. Mode 1 and flag value 2 are
// argument errors.
INSTANTIATE_TEST_SUITE_P(
    SimulatedLibrary, Refusals,
    ::testing::Values(RefusalCase{"WrongTarget", "R73_9E16_245K", 0, 1, false, JL_SIM_ERR_WRONG_TARGET},
                      RefusalCase{"TargetPrefixOnly", "TST_ALPH", 0, 1, false, JL_SIM_ERR_WRONG_TARGET},
                      RefusalCase{"PayloadChangedAfterLoading", "TST_ALPHA", 0, 1, true, JL_SIM_ERR_CRC},
                      RefusalCase{"NoDevice", nullptr, 0, 1, false, JL_SIM_ERR_NO_DEVICE},
                      RefusalCase{"UnknownMode", "TST_ALPHA", 1, 1, false, JL_SIM_ERR_ARGUMENT},
                      RefusalCase{"UnknownFlag", "TST_ALPHA", 0, 2, false, JL_SIM_ERR_ARGUMENT}),
    [](const auto& test_case) { return std::string(test_case.param.name); });

TEST_F(SimulatedLibrary, UpgradeWithoutImageIsRefused)
{
    // The descriptor has no duration-ms line, but the refusal comes before any flashing starts.
    drives.plug('E', "identity=TST_ALPHA\n");
    EXPECT_EQ(jl.upgrade('E', 0, 1, ProgressLog::record), JL_SIM_ERR_NO_IMAGE);
    EXPECT_TRUE(ProgressLog::take().empty());
}

TEST_F(SimulatedLibrary, FlashIsSpreadOverTheDevicesFlashTime)
{
    ASSERT_EQ(jl.load_image(small), JL_SIM_OK);
    // upgrade returns only when the 300 ms flash is over, so the caller's wait covers it.
    drives.plug('E', "identity=TST_ALPHA\nduration-ms=300\n");
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jl.upgrade('E', 0, 1, ProgressLog::record), JL_SIM_OK);
    auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_GE(elapsed, std::chrono::milliseconds(300));
    EXPECT_EQ(ProgressLog::take().back(), 100u);
}

TEST_F(SimulatedLibrary, UnpluggingDuringAFlashEndsIt)
{
    ASSERT_EQ(jl.load_image(small), JL_SIM_OK);
    drives.plug('E', "identity=TST_ALPHA\nduration-ms=0\n");
    // Removing the descriptor counts as unplugging, and the flash ends with no report after 20 %.
    unplug_at_20_percent('E');

    EXPECT_EQ(jl.upgrade('E', 0, 1, ProgressLog::record), JL_SIM_ERR_NO_DEVICE);
    EXPECT_EQ(ProgressLog::take().back(), 20u);
}

// A device that is slow to answer: the progress holds at pause-at (also a
// value between two steps) for pause-ms, then the flash goes on to its end.
TEST_F(SimulatedLibrary, ProgressHoldsAtThePauseThenGoesOn)
{
    ASSERT_EQ(jl.load_image(small), JL_SIM_OK);
    drives.plug('E', "identity=TST_ALPHA\nduration-ms=0\npause-at=41\npause-ms=400\n");
    using Clock = std::chrono::steady_clock;
    // Static because the hook is a plain function, and cleared because it keeps its contents from
    // earlier runs. The worker fills it, and it is read only after upgrade has returned.
    static std::vector<std::pair<std::uint32_t, Clock::time_point>> times;
    times.clear();
    ProgressLog::on_report([](std::uint32_t percent) { times.emplace_back(percent, Clock::now()); });

    EXPECT_EQ(jl.upgrade('E', 0, 1, ProgressLog::record), JL_SIM_OK);
    std::vector<std::uint32_t> reports = ProgressLog::take();
    EXPECT_EQ(reports.back(), 100u);
    // 41 lies between two 2 % steps yet is reported itself, and the steps after it count on from
    // there.
    const auto held = std::ranges::find_if(times, [](const auto& t) { return t.first == 41; });
    ASSERT_NE(held, times.end());
    ASSERT_NE(held + 1, times.end());
    EXPECT_EQ((held + 1)->first, 43u);  // steps of 2 % from where it held
    EXPECT_GE((held + 1)->second - held->second, std::chrono::milliseconds(400));
    // Before and after the pause the flash takes no time at all.
    EXPECT_LT(held->second - times.front().second, std::chrono::milliseconds(300));
    EXPECT_LT(times.back().second - (held + 1)->second, std::chrono::milliseconds(300));
}

TEST_F(SimulatedLibrary, UnpluggingWhileProgressHoldsEndsTheFlash)
{
    ASSERT_EQ(jl.load_image(small), JL_SIM_OK);
    // The unplug comes at the start of a minute-long pause. Ending within 5 s shows the library
    // watches the device while holding, instead of sleeping out the pause.
    drives.plug('E', "identity=TST_ALPHA\nduration-ms=0\npause-at=20\npause-ms=60000\n");
    unplug_at_20_percent('E');
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(jl.upgrade('E', 0, 1, ProgressLog::record), JL_SIM_ERR_NO_DEVICE);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(ProgressLog::take().back(), 20u);
}

TEST_F(SimulatedLibrary, ProgressComesFromAWorkerThatHasEndedOnReturn)
{
    ASSERT_EQ(jl.load_image(small), JL_SIM_OK);
    drives.plug('E', "identity=TST_ALPHA\nduration-ms=0\n");
    // Statics for the same reason as the unplug hook. reporter is written on the reporting thread
    // and read only after upgrade returns.
    static std::thread::id caller;
    static std::thread::id reporter;
    caller = std::this_thread::get_id();
    ProgressLog::on_report([](std::uint32_t) { reporter = std::this_thread::get_id(); });

    EXPECT_EQ(jl.upgrade('E', 0, 1, ProgressLog::record), JL_SIM_OK);
    std::size_t reports = ProgressLog::take().size();
    EXPECT_EQ(reports, 51u);  // 0, then every 2 %
    // The last report came from a thread other than the caller's.
    EXPECT_NE(reporter, caller);
}

// ---- Build variants for tests --------------------------------------------

TEST(SimulatedLibraryVariants, MissingCrcLacksOnlyThatExport)
{
    // A missing export leaves its pointer null; lookup does not throw, so the library still opens.
    SimLibrary jl(JL_SIM_MISSING_CRC_LIBRARY);
    EXPECT_EQ(jl.get_crc, nullptr);
    EXPECT_NE(jl.load, nullptr);
    EXPECT_NE(jl.get_pid_vid, nullptr);
    EXPECT_NE(jl.query, nullptr);
    EXPECT_NE(jl.upgrade, nullptr);
}

TEST(SimulatedLibraryVariants, FailingPreparationStillKeepsTheImage)
{
    // There is no fixture here, so the drives are made before the library is opened, in the same
    // order the fixture uses.
    TempDrives drives;
    SimLibrary jl(JL_SIM_FAILING_PREPARE_LIBRARY);
    const std::vector<std::uint8_t> small = small_image();
    std::uint16_t header_crc = 0;
    std::uint32_t payload_crc = 0;
    char pid[28];
    char vid[28];
    // This build answers -1 to the load and to both reports, yet the flash below succeeds, so it
    // kept the image it was given.
    EXPECT_EQ(jl.load_image(small), -1);
    EXPECT_EQ(jl.get_crc(&header_crc, &payload_crc), -1);
    EXPECT_EQ(jl.get_pid_vid(pid, 28, vid, 28), -1);

    drives.plug('E', "identity=TST_ALPHA\nduration-ms=0\n");
    // A null progress callback, since this test has no log to record into.
    EXPECT_EQ(jl.upgrade('E', 0, 1, nullptr), JL_SIM_OK);
}

}  // namespace
}  // namespace tolk::sim_testing
