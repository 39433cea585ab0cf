// Identification: which drive letter holds the family's device.
#include <gtest/gtest.h>

#include <functional>

#include "fixture.hpp"

namespace tolk::testing {
namespace {

// drives sets up the fake before identify runs. An expected of nullopt means identify succeeds but
// finds no device.
struct IdentificationCase {
    const char* name;
    Family family;
    std::function<void(FakeJl&)> drives;
    std::optional<char> expected;
    friend void PrintTo(const IdentificationCase& test_case, std::ostream* out) { *out << test_case.name; }
};

// Appends raw bytes after the identity, which lets cases put invalid or zero bytes behind it.
std::vector<unsigned char> bytes_of(std::string_view text, std::vector<unsigned char> tail) {
    std::vector<unsigned char> bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return bytes;
}

class Identification : public DevicesTest, public ::testing::WithParamInterface<IdentificationCase> {};

// Each case must succeed and name exactly the expected letter.
TEST_P(Identification, FindsTheFirstMatchingLetter) {
    GetParam().drives(jl());
    auto found = backend().identify(GetParam().family);
    ASSERT_TRUE(found.ok()) << found.error().message;
    EXPECT_EQ(found.value(), GetParam().expected);
    EXPECT_EQ(jl().reused_buffers(), 0) << "every query gets fresh buffers";
}

// Copies the letter and the view. The cases pass string literals, so the viewed text lives for the
// whole run.
auto plug(char letter, std::string_view identity) {
    return [=](FakeJl& fake) { fake.plug(letter, identity); };
}

// Matching is exact. A trailing space, another case or a shortened code all miss. Invalid bytes
// after a full code still match, since trailing replacements are dropped.
INSTANTIATE_TEST_SUITE_P(
    Drives, Identification,
    ::testing::Values(
        IdentificationCase{"body_code_1", Family::guitar_body, plug('E', "R73_9E16_245K"), 'E'},
        IdentificationCase{"body_code_2", Family::guitar_body, plug('E', "R75_2BC8_245K"), 'E'},
        IdentificationCase{"body_code_3", Family::guitar_body, plug('E', "R75_W382_245K"), 'E'},
        IdentificationCase{"body_code_4", Family::guitar_body, plug('E', "R75_68B2_245K"), 'E'},
        IdentificationCase{"body_code_5", Family::guitar_body, plug('Z', "R75_69C7_245K"), 'Z'},
        IdentificationCase{"receiver_code", Family::receiver, plug('A', "KRW_7QM42_318F"), 'A'},
        IdentificationCase{"receiver_not_a_body", Family::guitar_body, plug('F', "KRW_7QM42_318F"), std::nullopt},
        IdentificationCase{"body_not_a_receiver", Family::receiver, plug('F', "R75_W382_245K"), std::nullopt},
        IdentificationCase{"invalid_utf8_after_code",
                           Family::guitar_body,
                           [](FakeJl& fake) { fake.plug_bytes('G', bytes_of("R75_W382_245K", {0xFF, 0xC3, 0})); },
                           'G'},
        IdentificationCase{"invalid_utf8_after_receiver_code",
                           Family::receiver,
                           [](FakeJl& fake) { fake.plug_bytes('G', bytes_of("KRW_7QM42_318F", {0x80, 0x80})); },
                           'G'},
        IdentificationCase{"trailing_space", Family::guitar_body, plug('H', "R75_W382_245K "), std::nullopt},
        IdentificationCase{"other_case", Family::receiver, plug('H', "krw_7qm42_318f"), std::nullopt},
        IdentificationCase{"prefix_only", Family::guitar_body, plug('H', "R75_W382_245"), std::nullopt},
        IdentificationCase{"two_devices_lower_letter",
                           Family::guitar_body,
                           [](FakeJl& fake) {
                               // K is plugged before F, yet F is expected: letters are queried in
                               // ascending order, not in plug order.
                               fake.plug('K', "R73_9E16_245K");
                               fake.plug('F', "R75_69C7_245K");
                           },
                           'F'},
        IdentificationCase{"non_zero_query_skipped",
                           Family::guitar_body,
                           [](FakeJl& fake) {
                               // Per the case name, C's query gives a non-zero result.
                               // Identification moves on to D instead of failing.
                               fake.plain_drive('C', 5);
                               fake.plug('D', "R75_W382_245K");
                           },
                           'D'},
        IdentificationCase{"no_drive", Family::receiver, [](FakeJl&) {}, std::nullopt}),
    [](const auto& test_info) { return std::string(test_info.param.name); });

using IdentificationScan = DevicesTest;

// Drives added out of order are queried once each, in ascending letter order. With no device, the
// result is a success holding an empty optional.
TEST_F(IdentificationScan, QueriesEachPresentLetterOnceInAscendingOrder) {
    jl().plain_drive('Q');
    jl().plain_drive('C');
    jl().plain_drive('Z');
    auto found = backend().identify(Family::guitar_body);
    ASSERT_TRUE(found.ok());
    EXPECT_FALSE(found.value().has_value());
    std::vector<std::string> queries;
    for (const auto& call : jl().calls()) {
        if (call.starts_with("JL_queryDevicePidVid")) queries.push_back(call);
    }
    EXPECT_EQ(queries, (std::vector<std::string>{"JL_queryDevicePidVid(C)", "JL_queryDevicePidVid(Q)",
                                                 "JL_queryDevicePidVid(Z)"}));
}

// A library that cannot be prepared makes identify an error, not an empty answer.
TEST_F(IdentificationScan, AFailedPreparationIsAnError) {
    jl().plug('E', "R73_9E16_245K");
    files_->fail_load = true;
    EXPECT_FALSE(backend().identify(Family::guitar_body).ok());
}

}  // namespace
}  // namespace tolk::testing
