// Test fixtures around one CVexloCtrl on a fake link: a temporary settings folder,
// an event recorder connected to the control, the reachability check always
// answering, Pause sleeps recorded instead of slept, message boxes recorded.
// CtrlFixture calls the typed methods; CtrlApiTest runs each test through both the
// typed methods and IDispatch::Invoke (instantiate it with VEXLO_CTRL_BOTH_WAYS).
// Header only; the test's thread.
#pragma once

#include "control/messages.h"
#include "control/vexlo_ctrl.h"
#include "platform/loop/message_queue.h"
#include "support/vexlo_ctrl_api.h"
#include "support/vexlo_ctrl_fakes.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vexlo_test {

class CtrlFixture : public ::testing::Test {
protected:
    virtual Via GetVia() const { return Via::Typed; }

    void SetUp() override
    {
        auto fake = std::make_unique<CFakeCommInterface>();
        link = fake.get();
        ctrl = MakeComObject<CVexloCtrl>(std::move(fake));
        ctrl->SetReachabilityCheck([this](const std::string& host, DWORD& error) {
            checkedHosts.push_back(host);
            error = reachError;
            return reachError == 0 ? TRUE : FALSE;
        });
        ctrl->SetSleepFunction([this](DWORD ms) { sleeps.push_back(ms); });
        sink = MakeComObject<CEventRecorder>();
        events = std::make_unique<CEventConnection>(Unk(), sink.get());
        api = std::make_unique<CCtrlApi>(*ctrl, GetVia());
    }

    void TearDown() override
    {
        events.reset();
        api.reset();
        ctrl = nullptr;
    }

    IUnknown* Unk() { return static_cast<IDispatch*>(ctrl.get()); }
    CCtrlApi& Api() { return *api; }

    // Opens the link and forgets what Open sent and raised.
    void OpenLink()
    {
        LONG error = -1;
        ASSERT_TRUE(ctrl->Open(&error));
        ASSERT_EQ(error, 0);
        link->sent.clear();
        sink->Clear();
    }

    // A telegram from the server, handled at once by the pump.
    void Deliver(const CBasicTelegram& tg)
    {
        link->Deliver(tg);
        ctrl->ProcessReceived();
    }

    // Pumps the thread's messages until done() or 5 s have passed.
    static bool PumpUntil(const std::function<bool()>& done)
    {
        return PumpMessagesUntil(done, 5000) != FALSE;
    }

    std::vector<std::string> Events() const { return sink->Texts(); }
    std::vector<std::string> Sent() const { return link->SentNames(); }

    TempConfigHome home;
    CMessageBoxRecorder boxes;
    CFakeCommInterface* link = nullptr;  // owned by ctrl
    CComPtr<CVexloCtrl> ctrl;
    CComPtr<CEventRecorder> sink;
    std::unique_ptr<CEventConnection> events;
    std::unique_ptr<CCtrlApi> api;
    std::vector<std::string> checkedHosts;
    DWORD reachError = 0;
    std::vector<DWORD> sleeps;
};

class CtrlApiTest : public CtrlFixture, public ::testing::WithParamInterface<Via> {
protected:
    Via GetVia() const override { return GetParam(); }
};

#define VEXLO_CTRL_BOTH_WAYS(fixture) \
    INSTANTIATE_TEST_SUITE_P(, fixture, ::testing::Values(::vexlo_test::Via::Typed, ::vexlo_test::Via::Dispatch), \
                             ::vexlo_test::ViaName)

// A type-110 telegram built by a catalogue builder, with header bytes 0 and 1 set as
// the server addresses it.
template <class Build>
std::unique_ptr<CPc2PcTelegram> ServerTelegram(Build build, BYTE place = 0, BYTE studio = 255)
{
    auto tg = std::make_unique<CPc2PcTelegram>();
    build(*tg);
    tg->m_pData[0] = place;
    tg->m_pData[1] = studio;
    return tg;
}

// The bytes of a sent telegram as a telegram again, for the readers.
inline std::unique_ptr<CQMXStyleTelegram> AsTelegram(const std::vector<BYTE>& bytes)
{
    auto tg = std::make_unique<CQMXStyleTelegram>();
    tg->PutBytes(0, bytes.data(), static_cast<int>(bytes.size()), false);
    return tg;
}

} // namespace vexlo_test
