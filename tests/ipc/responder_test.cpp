/*
 * Tests Responder, a copyable handle around a send callback. All copies share one answered state,
 * so the first resolve or reject sends and later answers are dropped. When the last copy goes away
 * unanswered, a failure is sent. Answers racing from many threads still send once, and a send that
 * throws does not escape.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "ipc/dispatcher.hpp"

namespace tolk::ipc {
namespace {

struct Sent {
    int count = 0;
    bool ok = false;
    Json value;
};

// sent is captured by reference, so it must outlive every copy, including the last one, whose
// destruction may send.
Responder recording(Sent& sent) {
    return Responder([&sent](bool ok, const Json& value) {
        ++sent.count;
        sent.ok = ok;
        sent.value = value;
    });
}

TEST(Responder, FirstAnswerWinsAcrossCopies) {
    Sent sent;
    {
        const Responder first = recording(sent);
        const Responder copy = first;
        EXPECT_FALSE(copy.answered());
        // The first answer is ok with a null value. The reject and the second resolve after it are
        // ignored, as the checks after the scope show.
        copy.resolve(nullptr);
        first.reject("too late");
        copy.resolve(1);
        EXPECT_TRUE(first.answered());
    }
    EXPECT_EQ(sent.count, 1);
    EXPECT_TRUE(sent.ok);
    EXPECT_EQ(sent.value, Json(nullptr));
}

TEST(Responder, DroppedUnansweredAnswersFailureOnce) {
    Sent sent;
    {
        // Neither copy answers, and the failure is sent once, when the last copy is destroyed, not
        // once per copy.
        const Responder first = recording(sent);
        const Responder copy = first;
        (void)copy;
    }
    EXPECT_EQ(sent.count, 1);
    EXPECT_FALSE(sent.ok);
    EXPECT_EQ(sent.value, Json("command was dropped"));
}

TEST(Responder, ConcurrentAnswersSendOnce) {
    std::atomic<int> sends{0};
    {
        const Responder responder([&](bool, const Json&) { sends.fetch_add(1); });
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // Each thread holds its own copy by value, keeping the shared state alive until it
            // joins. Odd i resolve and even i reject, all racing for the single send.
            threads.emplace_back([responder, i] {
                if (i % 2) {
                    responder.resolve(i);
                } else {
                    responder.reject(i);
                }
            });
        }
        for (auto& thread : threads) thread.join();
    }
    EXPECT_EQ(sends.load(), 1);
}

TEST(Responder, ThrowingSendDoesNotEscape) {
    int calls = 0;
    const Responder responder([&](bool, const Json&) {
        ++calls;
        throw std::runtime_error("host gone");
    });
    EXPECT_NO_THROW(responder.resolve(nullptr));
    // Although the first send threw, the responder counts as answered, so this resolve does not
    // call send again.
    EXPECT_NO_THROW(responder.resolve(nullptr));
    EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace tolk::ipc
