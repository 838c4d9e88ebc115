// The two standard controls the dialog templates use: CStatic (text, white
// rectangle, frame or bitmap; transparent to the mouse unless SS_NOTIFY) and
// CButton (a push button that reports BN_CLICKED to its parent). One thread, the
// dialog's; a static made from a template owns the bitmap it loaded.
#pragma once

#include "platform/window/gui_wnd.h"

class CStatic : public CGuiWnd {
public:
    // The picture of an SS_BITMAP static (borrowed; null shows none).
    void SetBitmap(CBitmap* bitmap);
    CBitmap* GetBitmap() const { return m_pBitmap; }
    // Loads the module's bitmap and shows it (the static keeps it).
    BOOL LoadBitmapResource(UINT id);

protected:
    void OnPaint() override;
    LRESULT OnNcHitTest(POINT point) override;

private:
    CBitmap* m_pBitmap = nullptr;
    CBitmap m_ownBitmap;
};

class CButton : public CGuiWnd {
public:
    bool IsPressed() const { return m_bPressed; }

protected:
    void OnPaint() override;
    void OnLButtonDown(UINT flags, POINT point) override;
    void OnLButtonUp(UINT flags, POINT point) override;
    void OnMouseMove(UINT flags, POINT point) override;

private:
    void SetPressed(bool pressed);
    bool m_bPressed = false;
    bool m_bTracking = false;
};
