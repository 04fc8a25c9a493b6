// SPDX-License-Identifier: Apache-2.0
// The geolocation cache: each cache answers only what it holds, whatever a thread met before,
// and every thread gets the labels stored from any other.

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_parsing/lumeno.h"

namespace vorlane::lumeno {
namespace {

TEST(IpCache, ACacheNeverAnswersFromAnother) {
    IpCache a, b;
    a.store(std::string("192.0.2.9"), "label a");
    std::string out;
    ASSERT_TRUE(a.find_into(std::string("192.0.2.9"), out));  // now in this thread's copy
    EXPECT_EQ(out, "label a");
    EXPECT_FALSE(b.find_into(std::string("192.0.2.9"), out));
    b.store(std::string("192.0.2.9"), "label b");
    ASSERT_TRUE(b.find_into(std::string("192.0.2.9"), out));
    EXPECT_EQ(out, "label b");
    ASSERT_TRUE(a.find_into(std::string("192.0.2.9"), out));
    EXPECT_EQ(out, "label a");
    // The absent address and the empty one are keys of their own.
    a.store(std::nullopt, "absent");
    EXPECT_FALSE(a.find_into(std::string(""), out));
    ASSERT_TRUE(a.find_into(std::nullopt, out));
    EXPECT_EQ(out, "absent");
}

TEST(IpCache, ThreadsSeeLabelsStoredByOthers) {
    IpCache cache;
    constexpr int addresses = 6000, threads = 4;  // more than a thread's copy holds
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&, t] {
            std::string out;
            for (int round = 0; round < 3; ++round)
                for (int i = t; i < addresses; i += threads / 2) {
                    const std::string ip =
                        "198.51." + std::to_string(i / 256) + "." + std::to_string(i % 256);
                    if (cache.find_into(ip, out)) {
                        ASSERT_EQ(out, "label " + ip);
                    } else {
                        cache.store(ip, "label " + ip);
                    }
                }
        });
    for (auto& th : pool)
        th.join();
    EXPECT_EQ(cache.size(), static_cast<std::size_t>(addresses));
}

}  // namespace
}  // namespace vorlane::lumeno
