// CLed: a static item that paints one of up to three bitmaps at its top left
// corner, through a transparency mask when it has one (MERGEPAINT with the mask,
// then SRCAND with the picture: where the mask is black the picture shows, where it
// is white the background stays, the picture being white there). One thread, the
// dialog's; the bitmaps are borrowed, their owner keeps them while the LED lives.
#pragma once

#include "platform/window/controls.h"

#include <array>

class CLed : public CStatic {
public:
    static constexpr int STATE_COUNT = 3;

    BOOL SubclassItem(UINT nID, CBitmap* state0, CBitmap* state1, CBitmap* state2, CBitmap* mask, CGuiWnd* parent);
    // A state below the count that differs from the current one becomes current and
    // is painted at once (the background erased first); anything else changes nothing.
    void SetState(int nState);
    int GetState() const { return m_nState; }
    int GetStateCount() const { return m_nStateCount; }
    SIZE GetPictureSize() const { return {m_nWidth, m_nHeight}; }

protected:
    void OnPaint() override;

private:
    std::array<CBitmap*, STATE_COUNT> m_pBitmaps{};
    CBitmap* m_pMask = nullptr;
    LONG m_nWidth = 0;
    LONG m_nHeight = 0;
    int m_nStateCount = STATE_COUNT;
    int m_nState = 0;
};
