// A storage system whose answers carry no generation gives the cache nothing to prove it current.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "support/storageapi/filer_cache.h"
#include "fake_storage_system.h"

namespace {

using kavel::storageapi::testing::FakeStorageSystem;
using kavel::storageapi::testing::ReceivedRequest;
using kavel::storageapi::testing::Reply;

TEST(CacheGeneration, AnswersWithoutGenerationAreNeverTakenAsCurrent) {
    std::atomic<int> listed{0};
    FakeStorageSystem peer([&](const ReceivedRequest &request) {
        std::string records;
        if (request.body.find("igroup-list") != std::string::npos) {
            const int groups = ++listed;
            for (int i = 0; i < groups; ++i)
                records += "<record kind=\"igroup\"><field name=\"name\">g" + std::to_string(i) + "</field></record>";
        }
        return Reply{200, "<kavel-response status=\"passed\" errno=\"0\"><reason/>" + records + "</kavel-response>"};
    });
    KAVELFiler *filer = newFiler("no-generation", "127.0.0.1", peer.port(), KAVEL_TRANSPORT_HTTP, "u", "p", 1);
    ASSERT_NE(filer, nullptr);
    for (size_t expected : {1u, 2u}) {
        KAVELStatus status = {1, 0, nullptr};
        size_t seen = 0;
        EXPECT_TRUE(kavel::storageapi::readCurrentCache(filer, kavel::storageapi::kGroupSection, kavel::storageapi::Freshness::OncePerCall, &status,
                                                        [&](const kavel::storageapi::CacheData &data) {
                                                            seen = data.groups.size();
                                                        }));
        EXPECT_EQ(seen, expected);
        clearKAVELStatus(&status);
    }
    freeFiler(filer);
}

}  // namespace
