// The liveness check: a server whose process hangs keeps its connection, because its
// kernel goes on acknowledging what the control sends (and answers TCP's keep-alive
// probes), so TCP alone never reports it. When the host turns the check on, the
// control asks a silent server for the time, which a live server answers, and gives up
// on one that stays silent. Host thread only, like the rest of the control; the
// receive path pays for it one tick reading per pump pass, and only while it runs.
#include "control/vexlo_ctrl.h"

#include "comm/link_telegrams.h"
#include "link/tcpip_interface.h"
#include "platform/base/tick.h"

#include <algorithm>
#include <cstdint>

BOOL CVexloCtrl::SetLivenessCheck(LONG nQuietSeconds, LONG nGiveUpSeconds)
{
    const bool off = nQuietSeconds == 0 && nGiveUpSeconds == 0;
    const bool quietValid = nQuietSeconds >= 1 && nQuietSeconds <= MAX_LIVENESS_SECONDS;
    const bool giveUpValid =
        nGiveUpSeconds == 0 || (nGiveUpSeconds > nQuietSeconds && nGiveUpSeconds <= MAX_LIVENESS_SECONDS);
    if (!off && !(quietValid && giveUpValid))
        return FALSE;
    m_nLivenessQuiet = nQuietSeconds;
    m_nLivenessGiveUp = nGiveUpSeconds;
    StartLivenessCheck();  // or not, when off or closed: then Open starts it
    return TRUE;
}

void CVexloCtrl::StartLivenessCheck()
{
    StopLivenessCheck();
    if (m_nLivenessQuiet == 0 || !LinkOpen())
        return;
    NoteSignOfLife();  // the silence counts from now
    // A quarter of the quiet time, at most one second: a TimeRequest leaves soon
    // enough for its answer to come before the quiet time is over.
    const std::uint64_t quietMs = std::uint64_t{static_cast<DWORD>(m_nLivenessQuiet)} * m_nLivenessSecond;
    const UINT period = static_cast<UINT>(std::clamp<std::uint64_t>(quietMs / 4, 10, std::max<UINT>(m_nLivenessSecond, 10)));
    m_nLivenessTimerId = m_window.SetTimer(LIVENESS_TIMER_ID, period);
}

void CVexloCtrl::StopLivenessCheck()
{
    if (m_nLivenessTimerId != 0)
        m_window.KillTimer(m_nLivenessTimerId);
    m_nLivenessTimerId = 0;
    ++m_nLivenessRound;
}

void CVexloCtrl::NoteSignOfLife()
{
    m_dwLastSignOfLife = GetTickCount();
    m_bProbeSent = false;
    m_nWarnings = 0;
    ++m_nLivenessRound;
}

void CVexloCtrl::OnLivenessTimer()
{
    // Only while the link is open and connected; otherwise the closed report is on its
    // way or handled, and the next Open starts counting afresh.
    if (!LinkOpen() || !m_interface->IsConnected()) {
        StopLivenessCheck();
        return;
    }
    // Telegrams that wait for the pump have arrived too: this thread's timer and its
    // arrival notices may come in either order when it was busy elsewhere, and what
    // the link queues before Open has registered the window (its connected report)
    // waits for the next notice. The pump handles them and notes the sign of life.
    if (m_interface->ReceivedCount() != 0) {
        ProcessReceived();
        return;
    }
    const DWORD now = GetTickCount();
    const std::uint64_t second = m_nLivenessSecond;
    const std::uint64_t quiet = static_cast<std::uint64_t>(m_nLivenessQuiet) * second;
    const std::uint64_t giveUp = static_cast<std::uint64_t>(m_nLivenessGiveUp) * second;
    const std::uint64_t probeEvery = std::max<std::uint64_t>(quiet / 2, 1);
    const DWORD silence = now - m_dwLastSignOfLife;
    if (!m_bProbeSent) {
        if (silence < probeEvery)
            return;
        m_bProbeSent = true;
        m_dwFirstProbe = m_dwLastProbe = now;
        SendTimeRequest();
        return;
    }
    if (now - m_dwLastProbe >= probeEvery) {
        m_dwLastProbe = now;
        SendTimeRequest();
    }
    // The silence counts from half a quiet time before the first TimeRequest at most:
    // a silence while none was out (this thread was held up elsewhere) proves nothing.
    const std::uint64_t counted = std::min<std::uint64_t>(silence, probeEvery + (now - m_dwFirstProbe));
    const bool givingUp = giveUp != 0 && counted >= giveUp;
    // A warning each quiet time, none at the end itself; but the host hears of the
    // silence before the end it leads to, even after a late tick.
    const bool warningDue = counted >= quiet * static_cast<std::uint64_t>(m_nWarnings + 1);
    if (givingUp ? m_nWarnings == 0 : warningDue) {
        m_nWarnings = static_cast<LONG>(std::max<std::uint64_t>(counted / quiet, 1));
        const unsigned round = m_nLivenessRound;
        FireEvent(eventidServerNotAnswering, CVariant::I4(static_cast<LONG>(counted / second)));
        // The handler may have closed, opened again, changed the check or pumped the
        // server's answer in.
        if (round != m_nLivenessRound || !LinkOpen())
            return;
    }
    if (givingUp)
        GiveUpOnServer();
}

void CVexloCtrl::GiveUpOnServer()
{
    StopLivenessCheck();
    if (m_pTcpIp) {
        // With a close notice of this reason: a server that comes back learns why. The
        // closed report reaches the pump as that of any other end does, and the link's
        // account of the end carries the reason for GetCloseInfo.
        m_pTcpIp->CloseConnection(nullptr, TRUE, CLOSE_NOT_ANSWERING, 0);
        return;
    }
    // Another link can only be closed, as VersionRejected closes it; the control's own
    // report, queued ahead of the link's, names the reason.
    m_interface->PutReceived(MakeClosedReport(CLOSE_NOT_ANSWERING, CIPAdresse(), 0));
    m_interface->Close();
}
