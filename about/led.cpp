/*
 * Paints a static item with the bitmap that belongs to its current state. SubclassItem comes
 * first, as it attaches the item and stores the pictures, mask and size that OnPaint uses;
 * SetState then switches between them.
 */
#include "about/led.h"

BOOL CLed::SubclassItem(UINT nID, CBitmap* state0, CBitmap* state1, CBitmap* state2, CBitmap* mask, CGuiWnd* parent)
{
    if (!SubclassDlgItem(nID, parent))
        return FALSE;
    m_pBitmaps = {state0, state1, state2};
    m_pMask = mask;
    BITMAP info;
    // The first picture alone sets the size, and the others are painted with the same width and
    // height.
    if (state0 && state0->GetBitmap(&info)) {
        m_nWidth = info.bmWidth;
        m_nHeight = info.bmHeight;
    }
    m_nStateCount = STATE_COUNT;
    return TRUE;
}

void CLed::SetState(int nState)
{
    // A negative state would index outside the three pictures: treated like one
    // at or above the count.
    if (nState == m_nState || nState < 0 || nState >= m_nStateCount)
        return;
    m_nState = nState;
    Invalidate(TRUE);
    UpdateWindow();
}

void CLed::OnPaint()
{
    CPaintDC dc(this);
    CBitmap* picture = m_pBitmaps[static_cast<std::size_t>(m_nState)];
    if (!picture)
        return;
    CDC memory;
    memory.CreateCompatibleDC(&dc);
    if (m_pMask) {
        memory.SelectObject(m_pMask);
        // MERGEPAINT must come first: a black mask pixel turns the background to 255, and 255 AND
        // the picture's pixel gives the picture.
        dc.BitBlt(0, 0, m_nWidth, m_nHeight, &memory, 0, 0, MERGEPAINT);
        memory.SelectObject(picture);
        dc.BitBlt(0, 0, m_nWidth, m_nHeight, &memory, 0, 0, SRCAND);
    } else {
        memory.SelectObject(picture);
        dc.BitBlt(0, 0, m_nWidth, m_nHeight, &memory, 0, 0, SRCCOPY);
    }
}
