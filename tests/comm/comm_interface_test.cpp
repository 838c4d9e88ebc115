// The receive queue and its arrival notice, with a real window on a real thread.
#include "comm/comm_interface.h"
#include "support/queue_only_interface.h"
#include "telegram/telegram_kinds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace {

// Counts the arrival notices it receives.
class NoticeWindow : public CWnd {
public:
    int notices = 0;
    DWORD lastId = 0;

protected:
    BOOL OnCommand(WPARAM wParam, LPARAM) override
    {
        ++notices;
        lastId = static_cast<DWORD>(wParam);
        return TRUE;
    }
};

// A telegram tagged with a number in its payload (sender in byte 6, counter in 7..10).
std::unique_ptr<CBasicTelegram> Tagged(int sender, int32_t counter)
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    tg->SetPc2PcData(static_cast<BYTE>(sender), 0, 0, 0, 0, 0);
    int cursor = 7;
    tg->ExchangeInt(cursor, counter, true, 4, false, false);
    return tg;
}

std::pair<int, int32_t> TagOf(const CBasicTelegram& tg)
{
    int cursor = 7;
    int32_t counter = 0;
    const_cast<CBasicTelegram&>(tg).ExchangeInt(cursor, counter, false, 4, false, false);
    return {tg.GetByteAt(6), counter};
}

// Takes everything queued and checks that each sender's counters come in order.
struct OrderedDrain {
    CCommInterface& link;
    std::vector<int32_t> next;
    int total = 0;
    bool inOrder = true;

    OrderedDrain(CCommInterface& l, int senders) : link(l), next(static_cast<std::size_t>(senders), 0) {}
    void operator()()
    {
        CBasicTelegram* tg = nullptr;
        while (link.GetNextReceived(&tg)) {
            std::unique_ptr<CBasicTelegram> owned(tg);
            auto [sender, counter] = TagOf(*owned);
            const auto s = static_cast<std::size_t>(sender);
            if (s >= next.size() || counter != next[s])
                inOrder = false;
            else
                ++next[s];
            ++total;
        }
    }
};

TEST(CommInterface, NullTelegramIsIgnored)
{
    QueueOnlyInterface link;
    NoticeWindow wnd;
    ASSERT_TRUE(wnd.Create());
    link.SetNotifyTarget(wnd.GetSafeHwnd(), 0x8000);
    link.PutReceived(static_cast<CBasicTelegram*>(nullptr));
    PumpMessagesUntil(nullptr, 20);
    EXPECT_EQ(wnd.notices, 0);
    CBasicTelegram* tg = reinterpret_cast<CBasicTelegram*>(1);
    EXPECT_FALSE(link.GetNextReceived(&tg));
    EXPECT_EQ(tg, nullptr);
}

TEST(CommInterface, WithoutAWindowTelegramsQueueSilently)
{
    QueueOnlyInterface link;
    link.PutReceived(Tagged(1, 1));
    CBasicTelegram* tg = nullptr;
    ASSERT_TRUE(link.GetNextReceived(&tg));
    delete tg;
}

TEST(CommInterface, TwoTelegramsGiveTwoNoticesAndTheFirstDrainTakesBoth)
{
    QueueOnlyInterface link;
    NoticeWindow wnd;
    ASSERT_TRUE(wnd.Create());
    link.SetNotifyTarget(wnd.GetSafeHwnd(), 0x8000);

    // Queued from another thread, as a connection thread does.
    std::thread([&] {
        link.PutReceived(Tagged(1, 1));
        link.PutReceived(Tagged(1, 2));
    }).join();

    int drained = 0;
    int drainsFindingNone = 0;
    ASSERT_TRUE(PumpMessagesUntil([&] { return wnd.notices == 2; }, 5000));
    EXPECT_EQ(wnd.lastId, 0x8000u);
    for (int notice = 0; notice < 2; ++notice) {
        CBasicTelegram* tg = nullptr;
        int inThisDrain = 0;
        while (link.GetNextReceived(&tg)) {
            std::unique_ptr<CBasicTelegram> owned(tg);
            ++inThisDrain;
        }
        drained += inThisDrain;
        if (inThisDrain == 0)
            ++drainsFindingNone;
    }
    EXPECT_EQ(drained, 2);
    EXPECT_EQ(drainsFindingNone, 1);
}

TEST(CommInterface, EightProducersLoseAndDuplicateNothing)
{
    constexpr int kThreads = 8;
    constexpr int kEach = 10000;
    QueueOnlyInterface link;
    NoticeWindow wnd;
    ASSERT_TRUE(wnd.Create());
    link.SetNotifyTarget(wnd.GetSafeHwnd(), 0x8000);

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t)
        producers.emplace_back([&link, t] {
            for (int i = 0; i < kEach; ++i)
                link.PutReceived(Tagged(t, i));
        });

    OrderedDrain drain(link, kThreads);
    ASSERT_TRUE(PumpMessagesUntil([&] { drain(); return drain.total == kThreads * kEach; }, 60000));
    for (auto& p : producers)
        p.join();
    drain();
    EXPECT_EQ(drain.total, kThreads * kEach);
    EXPECT_TRUE(drain.inOrder);
    ASSERT_TRUE(PumpMessagesUntil([&] { return wnd.notices == kThreads * kEach; }, 60000));
}

TEST(CommInterface, BatchesAndSingleTelegramsKeepEachProducersOrderAndGiveOneNoticeEach)
{
    constexpr int kEach = 20000;
    QueueOnlyInterface link;
    NoticeWindow wnd;
    ASSERT_TRUE(wnd.Create());
    link.SetNotifyTarget(wnd.GetSafeHwnd(), 0x8000);
    int batchesWithTelegrams = 0;
    std::thread batches([&] {
        std::vector<std::unique_ptr<CBasicTelegram>> batch;
        for (int i = 0; i < kEach; ++i) {
            batch.push_back(Tagged(0, i));
            if (i % 7 == 0)
                batch.push_back(nullptr);  // skipped
            if (batch.size() >= static_cast<std::size_t>(1 + i % 50)) {
                link.PutReceived(batch);
                ++batchesWithTelegrams;
            }
        }
        batchesWithTelegrams += batch.empty() ? 0 : 1;
        link.PutReceived(batch);
        std::vector<std::unique_ptr<CBasicTelegram>> onlyNull;
        onlyNull.push_back(nullptr);
        link.PutReceived(onlyNull);  // nothing queued: no notice
    });
    std::thread singles([&] {
        for (int i = 0; i < kEach; ++i)
            link.PutReceived(Tagged(1, i));
    });
    OrderedDrain drain(link, 2);
    ASSERT_TRUE(PumpMessagesUntil([&] { drain(); return drain.total == 2 * kEach; }, 60000));
    batches.join();
    singles.join();
    drain();
    EXPECT_EQ(drain.total, 2 * kEach);
    EXPECT_TRUE(drain.inOrder);
    EXPECT_EQ(link.ReceivedCount(), 0u);
    // A notice for every single telegram and one for every batch that held any.
    ASSERT_TRUE(PumpMessagesUntil([&] { return wnd.notices == kEach + batchesWithTelegrams; }, 60000));
    PumpMessagesUntil(nullptr, 20);
    EXPECT_EQ(wnd.notices, kEach + batchesWithTelegrams);
}

// A consumer that counts its notices and runs a message loop while it handles a
// telegram (a modal box, a nested pump) takes the rest of a batch inside that loop,
// as it would with one notice per telegram; without such a loop the rest of the batch
// costs no further notice beyond the one kept waiting.
class NestingConsumer : public CWnd {
public:
    explicit NestingConsumer(CCommInterface& link) : m_link(link) {}
    std::vector<std::pair<int32_t, int>> handled;  // counter, depth of the loop
    int notices = 0;
    int nestAt = -1;  // counter whose handling runs a nested loop
    int depth = 0;

protected:
    BOOL OnCommand(WPARAM, LPARAM) override
    {
        ++notices;
        m_link.NoticeArrived();
        ++depth;
        CBasicTelegram* tg = nullptr;
        while (m_link.GetNextReceived(&tg)) {
            std::unique_ptr<CBasicTelegram> owned(tg);
            const int32_t counter = TagOf(*owned).second;
            handled.emplace_back(counter, depth);
            if (counter == nestAt)
                PumpMessagesUntil([&] { return m_link.ReceivedCount() == 0; }, 5000);
        }
        --depth;
        return TRUE;
    }

private:
    CCommInterface& m_link;
};

struct NestingCase {
    const char* name;
    int count;   // telegrams in the one batch
    int nestAt;  // -1: none
    std::vector<int> depths;
    int notices;  // the batch's, and those kept waiting while more was to come
};

void PrintTo(const NestingCase& c, std::ostream* os) { *os << c.name; }

class BatchNotices : public ::testing::TestWithParam<NestingCase> {};

TEST_P(BatchNotices, TheRestOfABatchIsTakenInsideALoopRunByItsHandler)
{
    const NestingCase& c = GetParam();
    QueueOnlyInterface link;
    NestingConsumer wnd(link);
    ASSERT_TRUE(wnd.Create());
    link.SetNotifyTarget(wnd.GetSafeHwnd(), 0x8000);
    wnd.nestAt = c.nestAt;
    std::thread([&] {
        std::vector<std::unique_ptr<CBasicTelegram>> batch;
        for (int i = 0; i < c.count; ++i)
            batch.push_back(Tagged(0, i));
        link.PutReceived(batch);
    }).join();
    ASSERT_TRUE(PumpMessagesUntil([&] { return wnd.handled.size() == static_cast<std::size_t>(c.count); }, 5000));
    PumpMessagesUntil(nullptr, 20);
    std::vector<int> depths;
    for (std::size_t i = 0; i < wnd.handled.size(); ++i) {
        EXPECT_EQ(wnd.handled[i].first, static_cast<int32_t>(i)) << "in order, each once";
        depths.push_back(wnd.handled[i].second);
    }
    EXPECT_EQ(depths, c.depths);
    EXPECT_EQ(wnd.notices, c.notices);
}

INSTANTIATE_TEST_SUITE_P(, BatchNotices,
                         ::testing::Values(NestingCase{"NoLoop", 5, -1, {1, 1, 1, 1, 1}, 2},
                                           NestingCase{"LoopInTheFirst", 4, 0, {1, 2, 2, 2}, 3},
                                           NestingCase{"LoopInTheMiddle", 5, 2, {1, 1, 1, 2, 2}, 3},
                                           NestingCase{"LoopInTheLast", 3, 2, {1, 1, 1}, 2},
                                           NestingCase{"One", 1, 0, {1}, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bound of the queue: a reader told to hold back is let go once, when the
// consumer is down to a quarter of the bound, whichever way it takes them.
class CountingCatchUp : public QueueOnlyInterface {
public:
    int caughtUp = 0;

protected:
    void OnReceiveCaughtUp() override { ++caughtUp; }
};

TEST(CommInterface, AHeldReaderIsLetGoOnceAtAQuarterOfTheBound)
{
    CountingCatchUp link;
    link.m_nReceiveHoldAt = 8;
    for (int i = 0; i < 7; ++i)
        link.PutReceived(Tagged(0, i));
    EXPECT_FALSE(link.HoldBackReceiving());
    link.PutReceived(Tagged(0, 7));
    EXPECT_TRUE(link.HoldBackReceiving());
    EXPECT_EQ(link.ReceivedCount(), 8u);

    CBasicTelegram* tg = nullptr;
    for (int i = 0; i < 5; ++i) {  // 3 left: still above 8 / 4
        ASSERT_TRUE(link.GetNextReceived(&tg));
        delete tg;
    }
    EXPECT_EQ(link.caughtUp, 0);
    link.PutReceived(Tagged(0, 8));  // the reader may have queued more meanwhile
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(link.GetNextReceived(&tg));
        delete tg;
    }
    EXPECT_EQ(link.caughtUp, 1);  // 2 left
    while (link.GetNextReceived(&tg))
        delete tg;
    EXPECT_EQ(link.caughtUp, 1);
    EXPECT_EQ(link.ReceivedCount(), 0u);

    // Held again, and a flush empties both ends of the queue.
    for (int i = 0; i < 10; ++i)
        link.PutReceived(Tagged(0, i));
    EXPECT_TRUE(link.HoldBackReceiving());
    ASSERT_TRUE(link.GetNextReceived(&tg));  // takes the rest to the consumer's end
    delete tg;
    link.PutReceived(Tagged(0, 10));
    link.FlushReceived();
    EXPECT_EQ(link.ReceivedCount(), 0u);
    EXPECT_FALSE(link.GetNextReceived(&tg));
    EXPECT_EQ(tg, nullptr);
    EXPECT_EQ(link.caughtUp, 2);  // the empty queue lets the reader go
}

// The reader's quick check of the bound with telegrams still in its hands: exact at
// the edge, also after the consumer has taken some since the last look.
TEST(CommInterface, TheQuickBoundCheckCountsPendingTelegramsExactly)
{
    QueueOnlyInterface link;
    link.m_nReceiveHoldAt = 8;
    for (int i = 0; i < 5; ++i)
        link.PutReceived(Tagged(0, i));
    EXPECT_FALSE(link.MayReachReceiveBound(2));
    EXPECT_TRUE(link.MayReachReceiveBound(3));  // 5 queued + 3 = the bound
    CBasicTelegram* tg = nullptr;
    for (int i = 0; i < 4; ++i) {
        ASSERT_TRUE(link.GetNextReceived(&tg));
        delete tg;
    }
    EXPECT_FALSE(link.MayReachReceiveBound(6));  // 1 queued
    EXPECT_TRUE(link.MayReachReceiveBound(7));
    for (int i = 0; i < 12; ++i)
        link.PutReceived(Tagged(0, 5 + i));
    EXPECT_TRUE(link.MayReachReceiveBound(0));
    EXPECT_EQ(link.ReceivedCount(), 13u);
    link.FlushReceived();
    EXPECT_FALSE(link.MayReachReceiveBound(7));
    EXPECT_EQ(link.ReceivedCount(), 0u);
}

TEST(CommInterface, DestroyingTheInterfaceDeletesWhatIsQueued)
{
    // LeakSanitizer proves it in the sanitizer build.
    auto link = std::make_unique<QueueOnlyInterface>();
    for (int i = 0; i < 5; ++i)
        link->PutReceived(Tagged(0, i));
    link.reset();
}

}  // namespace
