// The extensions that tell how the last connection ended, through the dispatch
// interface as a container calls them, with a link that has no account of its own:
// the closed report's reason and error, nothing unconfirmed.
#include "support/vexlo_ctrl_fixture.h"

#include "comm/link_telegrams.h"
#include "platform/base/errors.h"
#include "platform/com/com_bstr.h"

#include <gtest/gtest.h>

namespace vexlo_test {
namespace {

// Calls the two close queries through IDispatch with by-reference arguments, so the passing back
// of results is tested along with the values. Each test opens the fake link, ends the connection
// or leaves it up, lets the control process what the link reported, and then asks. Both helpers
// expect S_OK from the call itself, because "nothing to tell" is the method's own boolean result
// and not a failed call. The texts handed back belong to the test, which frees them.
class CloseInfoTest : public CtrlFixture {
protected:
    // The -1 and null starting values are ones no filled-in report has here, so a test can tell an
    // untouched argument from one set to 0.
    struct Info {
        bool found = false;
        SHORT reason = -1;
        LONG error = -1;
        BSTR text = nullptr;
        LONG unconfirmed = -1;
    };

    Info CallGetCloseInfo()
    {
        Info info;
        CVariant result;
        EXPECT_EQ(InvokeMethod(static_cast<IDispatch*>(ctrl.get()), dispidGetCloseInfo,
                               {CVariant::I2Ref(&info.reason), CVariant::I4Ref(&info.error),
                                CVariant::BstrRef(&info.text), CVariant::I4Ref(&info.unconfirmed)},
                               &result.get()),
                  S_OK);
        info.found = result.get().boolVal != 0;
        return info;
    }

    bool CallGetUnconfirmedTelegram(LONG index, BSTR& kind, BSTR& bytes)
    {
        // The send time has to be passed to complete the argument list, but no test looks at it,
        // so it stays local.
        DATE sent = -1;
        CVariant result;
        EXPECT_EQ(InvokeMethod(static_cast<IDispatch*>(ctrl.get()), dispidGetUnconfirmedTelegram,
                               {CVariant::I4(index), CVariant::BstrRef(&kind), CVariant::DateRef(&sent),
                                CVariant::BstrRef(&bytes)},
                               &result.get()),
                  S_OK);
        return result.get().boolVal != 0;
    }
};

TEST_F(CloseInfoTest, NothingBeforeAConnectionEndedAndTheTextsComeBackNull)
{
    OpenLink();
    Info info = CallGetCloseInfo();
    EXPECT_FALSE(info.found);
    EXPECT_EQ(info.reason, -1);
    EXPECT_EQ(info.text, nullptr);
    BSTR kind = nullptr, bytes = nullptr;
    EXPECT_FALSE(CallGetUnconfirmedTelegram(0, kind, bytes));
    EXPECT_EQ(kind, nullptr);
    EXPECT_EQ(bytes, nullptr);
}

TEST_F(CloseInfoTest, TheReportsReasonAndErrorWithTheirText)
{
    struct Case {
        BYTE reason;
        bool byHost;
    };
    // All passes use the same control, and each has a different reason, so a report left over from
    // the pass before would fail the comparison.
    for (const Case c : {Case{CLOSE_THREAD_ENDED, false}, Case{CLOSE_RECEIVE_FAILED, false}, Case{CLOSE_LOCAL, true}}) {
        OpenLink();
        if (c.byHost)
            ctrl->Close();
        else
            link->DropConnection(c.reason);
        ctrl->ProcessReceived();
        Info info = CallGetCloseInfo();
        EXPECT_TRUE(info.found);
        EXPECT_EQ(info.reason, c.reason);
        EXPECT_EQ(info.error, 0);
        // Null and empty are told apart here: a found report without an error gives an allocated
        // empty string, while no report leaves the pointer null.
        ASSERT_NE(info.text, nullptr);
        EXPECT_EQ(BstrView(info.text), "");  // no error, no text
        SysFreeString(info.text);
        EXPECT_EQ(info.unconfirmed, 0);
        BSTR kind = nullptr, bytes = nullptr;
        EXPECT_FALSE(CallGetUnconfirmedTelegram(0, kind, bytes));
        // With a count of 0, index 0 is already one past the end, and -1 covers the other side of
        // the range.
        EXPECT_FALSE(CallGetUnconfirmedTelegram(-1, kind, bytes));
    }
}

} // namespace
} // namespace vexlo_test
