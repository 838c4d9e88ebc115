// Recycled telegram storage: telegrams made on one thread and destroyed on another,
// as the connection and host threads do, come back whole and fresh, and the idle
// storage stays bounded.
#include "telegram/telegram_kinds.h"
#include "telegram/telegram_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// A hand-over queue between a making and a destroying thread.
class Handover {
public:
    void Put(std::unique_ptr<CBasicTelegram> tg)
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(tg));
        m_ready.notify_one();
    }
    // Null marks the end.
    std::unique_ptr<CBasicTelegram> Take()
    {
        std::unique_lock lock(m_mutex);
        m_ready.wait(lock, [this] { return !m_queue.empty(); });
        auto tg = std::move(m_queue.front());
        m_queue.pop_front();
        return tg;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_ready;
    std::deque<std::unique_ptr<CBasicTelegram>> m_queue;
};

TEST(TelegramPool, TelegramsMadeOnOneThreadAndDestroyedOnAnotherArriveWholeAndFresh)
{
    constexpr int kCount = 20000;
    Handover handover;
    std::atomic<int> damaged{0};
    std::thread consumer([&] {
        int expected = 0;
        while (auto tg = handover.Take()) {
            // Each one as it was built, whatever block it got.
            if (tg->GetType() != TELEGRAM_TYPE_PC2PC || tg->GetByteAt(6) != static_cast<BYTE>(expected) ||
                tg->GetByteAt(7) != static_cast<BYTE>(expected >> 8))
                ++damaged;
            ++expected;
        }
    });
    for (int i = 0; i < kCount; ++i) {
        auto tg = std::make_unique<CPc2PcTelegram>();
        // Recycled storage must not show the bytes of an earlier telegram: a new one
        // is zero beyond what its builder writes.
        for (int b = 0; b < CBasicTelegram::DEFAULT_CAPACITY; ++b) {
            if (tg->m_pData[b] != 0) {
                ++damaged;
                break;
            }
        }
        tg->SetPc2PcData(static_cast<BYTE>(i), static_cast<BYTE>(i >> 8), 0xAA, 0xBB, 0xCC, 0xDD);
        std::memset(tg->m_pData + 12, 0x5A, 200);  // garbage a later telegram must not see
        handover.Put(std::move(tg));
    }
    handover.Put(nullptr);
    consumer.join();
    EXPECT_EQ(damaged.load(), 0);
    EXPECT_LE(telegram_pool::SharedIdleBlocks(), telegram_pool::MAX_SHARED_IDLE);
}

TEST(TelegramPool, StorageFreedOnOneThreadIsUsedByAnother)
{
    if (!telegram_pool::Recycles())
        GTEST_SKIP() << "this build checks memory: telegrams use the general heap";
    // Earlier tests may have left the shared list full; a thread that stays until the
    // end holds all of it in its own cache, so the list starts empty here.
    std::mutex holdMutex;
    std::condition_variable holdCv;
    bool holding = false, release = false;
    std::thread holder([&] {
        delete new CBasicTelegram;  // takes the whole shared list
        std::unique_lock lock(holdMutex);
        holding = true;
        holdCv.notify_all();
        holdCv.wait(lock, [&] { return release; });
    });
    {
        std::unique_lock lock(holdMutex);
        holdCv.wait(lock, [&] { return holding; });
    }

    // More than a thread's own cache holds, so the rest reaches the shared list.
    constexpr std::size_t kCount = telegram_pool::MAX_CACHED_PER_THREAD * 4;
    std::vector<std::unique_ptr<CBasicTelegram>> made;
    std::thread([&] {
        for (std::size_t i = 0; i < kCount; ++i)
            made.push_back(std::make_unique<CCmdTelegram>());
    }).join();
    std::set<const void*> blocks;
    for (const auto& tg : made)
        blocks.insert(tg.get());
    std::thread([&] { made.clear(); }).join();  // its cache goes to the shared list as it ends

    std::size_t reused = 0;
    std::thread([&] {
        std::vector<std::unique_ptr<CBasicTelegram>> again;
        for (std::size_t i = 0; i < kCount; ++i) {
            again.push_back(std::make_unique<CQMXStyleTelegram>());
            reused += blocks.count(again.back().get());
        }
    }).join();
    EXPECT_EQ(reused, kCount);

    {
        std::lock_guard lock(holdMutex);
        release = true;
        holdCv.notify_all();
    }
    holder.join();
}

TEST(TelegramPool, IdleStorageIsBounded)
{
    // A burst far above the bound, all destroyed on a thread of its own.
    constexpr std::size_t kCount = telegram_pool::MAX_SHARED_IDLE * 2;
    std::vector<std::unique_ptr<CBasicTelegram>> burst;
    burst.reserve(kCount);
    for (std::size_t i = 0; i < kCount; ++i)
        burst.push_back(std::make_unique<CIfeTelegram>());
    std::thread([&] { burst.clear(); }).join();
    EXPECT_LE(telegram_pool::SharedIdleBlocks(), telegram_pool::MAX_SHARED_IDLE);
    // Large requests never take a block.
    void* big = telegram_pool::Allocate(telegram_pool::BLOCK_SIZE + 1);
    ASSERT_NE(big, nullptr);
    telegram_pool::Free(big, telegram_pool::BLOCK_SIZE + 1);
}

}  // namespace
