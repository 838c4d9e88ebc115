// Level meters: the 16 slots, the subscription switch towards the server, the levels
// each meter gets, meters that fail or throw, nested level telegrams and two controls
// sharing the module-wide forwarding flag.
#include "support/vexlo_ctrl_fixture.h"

#include "control/messages.h"

#include <gtest/gtest.h>

using namespace vexlo_test;

namespace {

using Bytes = std::vector<BYTE>;
// The two telegrams differ only in their last byte, 0 to subscribe and 1 to unsubscribe. They are
// compared whole with what the fake link recorded.
const Bytes kSubscribe = {0, 0, 3, 0, 8, 128, 175, 0};
const Bytes kUnsubscribe = {0, 0, 3, 0, 8, 128, 175, 1};

// The studio byte is written after the build, so it replaces whatever the build put there. The
// default 255 passes the filter with the fixture's settings.
std::unique_ptr<CIfeTelegram> Levels(std::vector<int8_t> levels, BYTE studio = 255)
{
    auto tg = std::make_unique<CIfeTelegram>();
    BuildLevelMeterData(*tg, levels);
    tg->m_pData[1] = studio;
    return tg;
}

// Sends a list of one entry for the channel at index, so a test can set channels one by one, and
// the earlier ones keep their line and state.
std::unique_ptr<CPc2PcTelegram> BChannel(int index, BYTE line, BYTE state)
{
    BChannelEntry e;
    e.lineIndex = line;
    e.state = state;
    return ServerTelegram([&](CPc2PcTelegram& t) { BuildBChannelInfo(t, index, std::vector<BChannelEntry>{e}); });
}

// Tests of this suite are parameterized and reach the control through Api(). Those on CtrlFixture
// call the control's class directly, which they need for HandleLevelMeterData and the forwarding
// flag.
class LevelMeters : public CtrlApiTest {};
VEXLO_CTRL_BOTH_WAYS(LevelMeters);

TEST_P(LevelMeters, SixteenSlotsAndNoMore)
{
    std::vector<CComPtr<CTestMeter>> meters;
    for (int i = 0; i < 17; ++i)
        meters.push_back(MakeComObject<CTestMeter>());
    for (int i = 0; i < 16; ++i)
        EXPECT_TRUE(Api().AddLevelMeterControl(static_cast<IDispatch*>(meters[i].get()))) << i;
    EXPECT_FALSE(Api().AddLevelMeterControl(static_cast<IDispatch*>(meters[16].get())));
    // The one reference is the test's own pointer: a refused meter must not keep a reference taken
    // while it was being checked.
    EXPECT_EQ(meters[16]->Refs(), 1u);
    EXPECT_EQ(meters[0]->Refs(), 2u);  // one reference per slot
    // A freed slot takes the next one.
    EXPECT_TRUE(Api().RemoveLevelMeterControl(static_cast<IDispatch*>(meters[3].get())));
    EXPECT_EQ(meters[3]->Refs(), 1u);
    EXPECT_TRUE(Api().AddLevelMeterControl(static_cast<IDispatch*>(meters[16].get())));
}

TEST_P(LevelMeters, SameObjectTwiceTakesTwoSlots)
{
    auto meter = MakeComObject<CTestMeter>();
    IUnknown* key = static_cast<IDispatch*>(meter.get());
    EXPECT_TRUE(Api().AddLevelMeterControl(key));
    EXPECT_TRUE(Api().AddLevelMeterControl(key));
    // One reference is the test's and two belong to the slots. Each removal below frees a single
    // slot, so the count goes 3, 2, 1 and the third removal finds nothing.
    EXPECT_EQ(meter->Refs(), 3u);
    Deliver(*Levels({1}));
    EXPECT_EQ(meter->calls, 2);
    EXPECT_TRUE(Api().RemoveLevelMeterControl(key));
    EXPECT_TRUE(Api().RemoveLevelMeterControl(key));
    EXPECT_FALSE(Api().RemoveLevelMeterControl(key));
    EXPECT_EQ(meter->Refs(), 1u);
}

TEST_P(LevelMeters, ObjectsWithoutTheInterfaceAndNullAreRefused)
{
    auto plain = MakeComObject<CTestMeter>(/*withInterface=*/false);
    EXPECT_FALSE(Api().AddLevelMeterControl(static_cast<IDispatch*>(plain.get())));
    EXPECT_EQ(plain->Refs(), 1u);
    EXPECT_FALSE(Api().AddLevelMeterControl(nullptr));
    EXPECT_FALSE(Api().RemoveLevelMeterControl(nullptr));  // would have matched a free slot
    // Opened first because a closed control sends nothing anyway, and the empty list below would
    // then prove nothing about a refused removal.
    OpenLink();
    EXPECT_FALSE(Api().RemoveLevelMeterControl(static_cast<IDispatch*>(plain.get())));
    EXPECT_TRUE(link->sent.empty());
}

TEST_P(LevelMeters, SubscriptionFollowsTheRegistrationsWhileConnected)
{
    auto a = MakeComObject<CTestMeter>();
    auto b = MakeComObject<CTestMeter>();
    IUnknown* ka = static_cast<IDispatch*>(a.get());
    IUnknown* kb = static_cast<IDispatch*>(b.get());

    EXPECT_TRUE(Api().AddLevelMeterControl(ka));  // not connected: nothing sent
    EXPECT_TRUE(link->sent.empty());
    EXPECT_TRUE(Api().RemoveLevelMeterControl(ka));
    LONG error = -1;
    ASSERT_TRUE(Api().Open(&error));
    // Only the last telegram is compared, since Open sends other requests before it.
    EXPECT_EQ(link->sent.back(), kUnsubscribe);  // Open with no meters
    link->sent.clear();

    EXPECT_TRUE(Api().AddLevelMeterControl(ka));
    EXPECT_TRUE(Api().AddLevelMeterControl(kb));
    EXPECT_TRUE(Api().RemoveLevelMeterControl(ka));
    EXPECT_TRUE(Api().RemoveLevelMeterControl(kb));
    // Removing the first meter still sends a subscribe because the second remains. Only the
    // removal that leaves no meter sends the unsubscribe.
    EXPECT_EQ(link->sent, (std::vector<Bytes>{kSubscribe, kSubscribe, kSubscribe, kUnsubscribe}));

    // Registrations survive Close and Open; Open tells the server.
    EXPECT_TRUE(Api().AddLevelMeterControl(ka));
    Api().Close();
    link->sent.clear();
    ASSERT_TRUE(Api().Open(&error));
    EXPECT_EQ(link->sent.back(), kSubscribe);
    Deliver(*Levels({1}));
    EXPECT_EQ(a->calls, 1);
}

TEST_F(CtrlFixture, EachBChannelGetsTheLevelOfItsLine)
{
    auto meter = MakeComObject<CTestMeter>();
    ASSERT_TRUE(ctrl->AddLevelMeterControl(static_cast<IDispatch*>(meter.get())));
    Deliver(*BChannel(0, 2, 1));    // line 2: offset 9
    Deliver(*BChannel(1, 2, 5));    // state 5: no level
    Deliver(*BChannel(2, 0, 0));    // line 0: offset 7
    Deliver(*BChannel(3, 9, 0));    // line 9: beyond this telegram
    Deliver(*Levels({5, -1, static_cast<int8_t>(0xF6)}));
    ASSERT_EQ(meter->levels.size(), 1u);
    std::vector<SHORT> expected(16, -126);
    expected[0] = -10;
    expected[2] = 5;
    EXPECT_EQ(meter->levels[0], expected);
    // The meter reads the control's own table through the pointer.
    EXPECT_EQ(meter->lastPointer, ctrl->GetLevels().data());
}

TEST_F(CtrlFixture, OnlyLevelTelegramsThatPassTheStudioFilterReachTheMeters)
{
    auto meter = MakeComObject<CTestMeter>();
    ASSERT_TRUE(ctrl->AddLevelMeterControl(static_cast<IDispatch*>(meter.get())));
    auto other = std::make_unique<CIfeTelegram>();
    SetIfeData(*other, 0, {160, 1, 2});
    // The studio byte is one that passes, so the refusal can only come from the telegram's kind.
    other->m_pData[1] = 255;
    EXPECT_FALSE(ctrl->HandleLevelMeterData(*other));
    ctrl->SetStudioId(7, 0);
    EXPECT_FALSE(ctrl->HandleLevelMeterData(*Levels({1}, 6)));
    EXPECT_TRUE(ctrl->HandleLevelMeterData(*Levels({1}, 7)));
    EXPECT_EQ(meter->calls, 1);
    ctrl->SetStudioId(0, 0);
    // 255 is no wildcard for every setting: with studio 0 the telegram is refused, and the meter's
    // count stays at 1.
    EXPECT_FALSE(ctrl->HandleLevelMeterData(*Levels({1}, 255)));
    EXPECT_EQ(meter->calls, 1);
}

TEST_F(CtrlFixture, AFailingOrThrowingMeterDoesNotStopTheOthers)
{
    auto failing = MakeComObject<CTestMeter>();
    auto throwing = MakeComObject<CTestMeter>();
    auto good = MakeComObject<CTestMeter>();
    failing->behaviour = CTestMeter::Behaviour::Fail;
    throwing->behaviour = CTestMeter::Behaviour::Throw;
    // The two bad meters are registered ahead of the good one, so a forwarding loop that gave up
    // on an error would not reach it.
    for (auto* m : {failing.get(), throwing.get(), good.get()})
        ASSERT_TRUE(ctrl->AddLevelMeterControl(static_cast<IDispatch*>(m)));
    Deliver(*Levels({1}));
    // The second telegram shows that the flag was cleared after the throw. Had it stayed set, this
    // one would be dropped and the counts would stop at 1.
    Deliver(*Levels({2}));
    EXPECT_EQ(failing->calls, 2);
    EXPECT_EQ(throwing->calls, 2);
    EXPECT_EQ(good->levels.size(), 2u);
    EXPECT_FALSE(CVexloCtrl::IsForwarding());
    EXPECT_EQ(throwing->Refs(), 2u);  // still registered
}

TEST_F(CtrlFixture, ALevelTelegramWhileForwardingIsDropped)
{
    auto meter = MakeComObject<CTestMeter>();
    ASSERT_TRUE(ctrl->AddLevelMeterControl(static_cast<IDispatch*>(meter.get())));
    BOOL nested = FALSE;
    meter->onCall = [&] {
        EXPECT_TRUE(CVexloCtrl::IsForwarding());
        // The guard limits the nested telegram to the first call. Without it, a control that
        // failed to drop the telegram would recurse without end instead of failing the test.
        if (meter->calls == 1)
            nested = ctrl->HandleLevelMeterData(*Levels({9}));
    };
    Deliver(*Levels({1}));
    // A dropped telegram still counts as handled: the result is true although no meter saw it.
    EXPECT_TRUE(nested);
    EXPECT_EQ(meter->calls, 1);
}

TEST_F(CtrlFixture, TwoControlsShareTheForwardingFlag)
{
    auto otherLink = std::make_unique<CFakeCommInterface>();
    CComPtr<CVexloCtrl> second = MakeComObject<CVexloCtrl>(std::move(otherLink));
    auto mine = MakeComObject<CTestMeter>();
    auto theirs = MakeComObject<CTestMeter>();
    ASSERT_TRUE(ctrl->AddLevelMeterControl(static_cast<IDispatch*>(mine.get())));
    ASSERT_TRUE(second->AddLevelMeterControl(static_cast<IDispatch*>(theirs.get())));
    // While the first control forwards, the second drops its level telegram.
    mine->onCall = [&] { EXPECT_TRUE(second->HandleLevelMeterData(*Levels({3}))); };
    Deliver(*Levels({1}));
    EXPECT_EQ(mine->calls, 1);
    EXPECT_EQ(theirs->calls, 0);
    mine->onCall = nullptr;
    // The same telegram now gets through, because the flag was cleared when the first control
    // finished forwarding.
    EXPECT_TRUE(second->HandleLevelMeterData(*Levels({3})));
    EXPECT_EQ(theirs->calls, 1);
}

TEST_F(CtrlFixture, AMeterMayRemoveItselfWhileItIsCalled)
{
    auto meter = MakeComObject<CTestMeter>();
    auto next = MakeComObject<CTestMeter>();
    ASSERT_TRUE(ctrl->AddLevelMeterControl(static_cast<IDispatch*>(meter.get())));
    ASSERT_TRUE(ctrl->AddLevelMeterControl(static_cast<IDispatch*>(next.get())));
    IUnknown* key = static_cast<IDispatch*>(meter.get());
    meter->onCall = [&] { EXPECT_TRUE(ctrl->RemoveLevelMeterControl(key)); };
    CTestMeter* raw = meter.get();
    // From here the removal inside the callback gives up the slot's reference while the meter's
    // own method is still running. The next meter's call shows that the loop goes on past the
    // emptied slot.
    meter = nullptr;  // only the control holds it now
    Deliver(*Levels({1}));
    EXPECT_EQ(next->calls, 1);
    (void)raw;
}

TEST(LevelMeterTeardown, DestroyingTheControlReleasesEveryMeterBeforeTheLinkCloses)
{
    // Declared before the control so that it is destroyed after it. The shared fixture is not used
    // because this test has to drop the last reference itself.
    TempConfigHome home;
    CComPtr<CVexloCtrl> ctrl = MakeComObject<CVexloCtrl>(std::make_unique<CFakeCommInterface>());
    // Answers for the network, so Open does not depend on whether a host can be reached.
    ctrl->SetReachabilityCheck([](const std::string&, DWORD&) { return TRUE; });
    auto meter = MakeComObject<CTestMeter>();
    ASSERT_TRUE(ctrl->AddLevelMeterControl(static_cast<IDispatch*>(meter.get())));
    ASSERT_TRUE(ctrl->Open(nullptr));

    // A sink still connected when the host lets go (it kept the cookie, not the
    // connection point, which would keep the control alive) sees the closing.
    auto sink = MakeComObject<CEventRecorder>();
    ULONG refsAtClose = 0;
    sink->onEvent = [&](const RecordedEvent& e) {
        if (e.name == "TcpIpConnectionClosed")
            refsAtClose = meter->Refs();
    };
    {
        // The inner scope releases both interface pointers at its end. If either lived on,
        // clearing ctrl below would not be the final release and nothing would be torn down yet.
        CComPtr<IConnectionPointContainer> cpc;
        ASSERT_EQ(ctrl.QueryInterface(cpc), S_OK);
        CComPtr<IConnectionPoint> cp;
        ASSERT_EQ(cpc->FindConnectionPoint(DIID__DVexloEvents, cp.Put()), S_OK);
        DWORD cookie = 0;
        ASSERT_EQ(cp->Advise(sink.get(), &cookie), S_OK);
    }
    ctrl = nullptr;
    EXPECT_EQ(sink->Texts(), std::vector<std::string>{"TcpIpConnectionClosed()"});
    EXPECT_EQ(refsAtClose, 1u);  // the meter was already let go
    EXPECT_EQ(meter->Refs(), 1u);
    EXPECT_EQ(sink->Refs(), 1u);  // and so was the sink
}

} // namespace
