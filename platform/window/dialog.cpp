/*
 * Builds a dialog's windows from its template, shows them modally and takes them down again.
 * DoModal calls CreateFromTemplate, which ends by sending WM_INITDIALOG, then waits in the hook or
 * in a message loop and finally destroys the windows. EndDialog only records a result and raises a
 * flag; the loop sees the flag and DoModal does the cleaning up. Clicks, Enter and Escape meet in
 * OnCommand, which calls OnOK or OnCancel.
 */
#include "platform/window/dialog.h"

#include "platform/loop/message_queue.h"
#include "platform/ui/dialog_hook.h"
#include "platform/ui/messagebox.h"
#include "platform/window/display.h"

#include <cmath>
#include <cstring>

namespace {

thread_local int t_modalDepth = 0;

LONG MulDiv(LONG value, LONG numerator, LONG denominator)
{
    // Working in double keeps the product from overflowing. Halves round away from zero: 5 units
    // at a base width of 7 give 35 / 4 = 8.75, so 9 pixels.
    return static_cast<LONG>(std::lround(static_cast<double>(value) * numerator / denominator));
}

const CBrush& DialogBrush()
{
    static const CBrush brush(GetSysColor(COLOR_BTNFACE));
    return brush;
}

} // namespace

void DDX_Control(CDataExchange* pDX, UINT id, CGuiWnd& control)
{
    // DoDataExchange runs on each UpdateData; the handle test limits the binding to the first run.
    if (!control.GetSafeHwnd() && pDX && pDX->m_pDlgWnd)
        control.SubclassDlgItem(id, pDX->m_pDlgWnd);
}

CDialog::CDialog(UINT nIDTemplate) : m_nIDTemplate(nIDTemplate) {}

CDialog::~CDialog()
{
    // Done here because in the base destructor virtual calls no longer reach CDialog's handlers.
    if (GetSafeHwnd())
        DestroyWindow();
}

std::string CDialog::GetDialogName() const
{
    if (m_pTemplate && m_pTemplate->caption && *m_pTemplate->caption)
        return m_pTemplate->caption;
    return "Dialog " + std::to_string(m_nIDTemplate);
}

int CDialog::ModalLoopDepth() { return t_modalDepth; }

void CDialog::MapDialogRect(RECT* rect) const
{
    if (!rect)
        return;
    rect->left = MulDiv(rect->left, m_baseUnits.cx, 4);
    rect->right = MulDiv(rect->right, m_baseUnits.cx, 4);
    rect->top = MulDiv(rect->top, m_baseUnits.cy, 8);
    rect->bottom = MulDiv(rect->bottom, m_baseUnits.cy, 8);
}

BOOL CDialog::CreateFromTemplate()
{
    if (GetSafeHwnd())
        return FALSE;
    m_pTemplate = FindDialogTemplate(m_nIDTemplate);
    if (!m_pTemplate)
        return FALSE;
    m_font.CreatePointFont(m_pTemplate->fontPoints * 10, m_pTemplate->fontFace);
    // The base units come from the font, so the font is made before any rectangle is mapped.
    m_baseUnits = DialogBaseUnits(m_font.LogFont());
    // Cleared on each creation, so one object can be shown repeatedly.
    m_bEnded = false;
    m_nResult = 0;

    RECT size{0, 0, m_pTemplate->cx, m_pTemplate->cy};
    MapDialogRect(&size);
    if (!CreateGui(nullptr, size, m_pTemplate->style | WS_VISIBLE, m_nIDTemplate, m_pTemplate->caption))
        return FALSE;
    // Must precede the items: CreateGui copies the parent's font pointer into each child.
    SetFont(&m_font, FALSE);
    m_items.clear();
    for (const DialogItemTemplate& item : m_pTemplate->items) {
        RECT r{item.x, item.y, item.x + item.cx, item.y + item.cy};
        MapDialogRect(&r);
        std::unique_ptr<CGuiWnd> control;
        // Every class name other than "Button" becomes a CStatic.
        if (std::strcmp(item.className, "Button") == 0) {
            control = std::make_unique<CButton>();
        } else {
            auto stat = std::make_unique<CStatic>();
            if ((item.style & SS_TYPEMASK) == SS_BITMAP && item.imageId != 0)
                stat->LoadBitmapResource(item.imageId);
            control = std::move(stat);
        }
        control->CreateGui(this, r, item.style, item.id, item.text ? item.text : "");
        m_items.push_back(std::move(control));
    }
    // Sent once all the items exist, so that OnInitDialog can bind and change them.
    SendMessage(WM_INITDIALOG);
    return TRUE;
}

const CBitmap& CDialog::PaintToRaster()
{
    Invalidate(TRUE);
    UpdateWindow();
    return GetRaster();
}

INT_PTR CDialog::DoModal()
{
    if (!CreateFromTemplate())
        return -1;
    INT_PTR result = m_nResult;
    // OnInitDialog may already have called EndDialog; then nothing is shown and its result is
    // returned.
    if (!m_bEnded) {
        if (HasDialogHook())
            result = ShowThroughHook();
        else if (std::unique_ptr<CWindowBackend> window = OpenDisplayWindow(*this, GetDialogName())) {
            // Painted before the backend is attached, so this update fills the raster without a
            // Present.
            PaintToRaster();
            SetBackend(std::move(window));
            result = RunModalLoop();
        } else {
            result = ShowThroughHook();
        }
    }
    // The windows go first, while the control objects in m_items still exist to handle their own
    // WM_DESTROY.
    DestroyWindow();
    m_items.clear();
    return result;
}

INT_PTR CDialog::ShowThroughHook()
{
    const CBitmap& raster = PaintToRaster();
    ShownDialog shown;
    shown.name = GetDialogName();
    shown.dialog = this;
    shown.image = &raster;
    shown.savePng = [&raster](const std::string& path) { return raster.SavePng(path) != FALSE; };
    const int answer = ShowDialogThroughHook(shown);
    // A result set through EndDialog while the hook ran takes precedence over the hook's answer.
    return m_bEnded ? m_nResult : answer;
}

INT_PTR CDialog::RunModalLoop()
{
    ++t_modalDepth;
    // Checking the handle too ends the loop when the window is destroyed without EndDialog.
    const BOOL ended = PumpMessagesUntil([this] { return m_bEnded || !GetSafeHwnd(); }, INFINITE);
    --t_modalDepth;
    if (!ended || !m_bEnded)
        return IDCANCEL;  // the thread is quitting, or the window went away
    return m_nResult;
}

void CDialog::EndDialog(int result)
{
    m_nResult = result;
    m_bEnded = true;
}

BOOL CDialog::UpdateData(BOOL saveAndValidate)
{
    CDataExchange dx(this, saveAndValidate);
    DoDataExchange(&dx);
    return TRUE;
}

BOOL CDialog::OnInitDialog()
{
    UpdateData(FALSE);
    return TRUE;
}

void CDialog::OnOK()
{
    // The data is exchanged while the controls still exist. An override that wants to keep the
    // dialog open must not reach EndDialog.
    UpdateData(TRUE);
    EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::DoDataExchange(CDataExchange*) {}

LRESULT CDialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_INITDIALOG)
        return OnInitDialog();
    return CGuiWnd::WindowProc(message, wParam, lParam);
}

BOOL CDialog::OnCommand(WPARAM wParam, LPARAM)
{
    if (HIWORD(wParam) != BN_CLICKED)
        return FALSE;
    switch (LOWORD(wParam)) {
    case IDOK: OnOK(); return TRUE;
    case IDCANCEL: OnCancel(); return TRUE;
    default: return FALSE;
    }
}

void CDialog::OnClose() { OnCancel(); }

// Enter presses the default button, Escape cancels: the dialog manager's keys.
void CDialog::OnKeyDown(UINT virtualKey)
{
    if (virtualKey == VK_RETURN) {
        UINT id = IDOK;
        // Without a default button the id stays IDOK; with several, the last in child order
        // counts. The low four style bits hold the button type, so other flags are masked off.
        for (CGuiWnd* child : Children()) {
            if (dynamic_cast<CButton*>(child) && (child->GetStyle() & 0xF) == BS_DEFPUSHBUTTON)
                id = child->GetDlgCtrlID();
        }
        // Sent as a command, so an OnCommand override sees the key just like a click.
        SendMessage(WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
    } else if (virtualKey == VK_ESCAPE) {
        SendMessage(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    }
}

HBRUSH CDialog::GetClassBrush() const { return &DialogBrush(); }
