/*
 * Builds and paints an About dialog. The texts from the constructor or a later setter are read
 * when OnPaint composes the version text, so a setter has to run before the box is shown.
 * OnInitDialog needs the labels attached by DoDataExchange before it styles them, and the bitmaps
 * loaded before the LEDs take them. A paint lays down the band first and writes both text blocks
 * over it.
 */
#include "about/about_dlg.h"

#include <algorithm>
#include <cstdio>

CAboutDlg::CAboutDlg() : CDialog(IDD), m_strModuleName("TALMO ISDN Telefonhybrid"), m_strVersion("1.0"), m_strYear("2012")
{
}

std::string CAboutDlg::GetVersionText() const
{
    char first[512];
    std::snprintf(first, sizeof first, "%s Version %s", m_strModuleName.c_str(), m_strVersion.c_str());
    return std::string(first) + "\n\nCopyright " + m_strYear + " " + kMakerName + " Studio Systems. All rights reserved.";
}

void CAboutDlg::DoDataExchange(CDataExchange* pDX)
{
    CDialog::DoDataExchange(pDX);
    DDX_Control(pDX, IDC_WEB, m_webLabel);
    DDX_Control(pDX, IDC_MAIL, m_mailLabel);
}

BOOL CAboutDlg::OnInitDialog()
{
    CDialog::OnInitDialog();
    m_bmLogo1.LoadBitmap(IDB_LOGO1);
    m_bmLogo1Mask.LoadBitmap(IDB_LOGO1_MASK);
    m_bmLogo2.LoadBitmap(IDB_LOGO2);
    m_bmLogo2Mask.LoadBitmap(IDB_LOGO2_MASK);

    // The LED keeps pointers to picture and mask, so both must be members that live as long as it
    // does. States 1 and 2 have no picture and would paint nothing.
    m_logo1.SubclassItem(IDC_LOGO1, &m_bmLogo1, nullptr, nullptr, &m_bmLogo1Mask, this);
    m_logo2.SubclassItem(IDC_LOGO2, &m_bmLogo2, nullptr, nullptr, &m_bmLogo2Mask, this);
    m_logo1.SetState(0);
    m_logo2.SetState(0);

    InitLinkLabel(m_webLabel, std::string("Internet: ") + kMakerWeb, kMakerWeb);
    InitLinkLabel(m_mailLabel, std::string("E-Mail: ") + kMakerMail, std::string("mailto:") + kMakerMail);
    return TRUE;
}

void CAboutDlg::InitLinkLabel(CLabel& label, const std::string& text, const std::string& target)
{
    label.SetFontName("Arial")
        .SetFontSize(14)
        .SetText(text)
        .SetLabelTextColor(RGB(0, 0, 0))
        .SetLabelBkColor(RGB(255, 255, 255))
        .SetFontBold(TRUE)
        .SetFontUnderline(TRUE)
        .SetLink(TRUE, target)
        .SetLinkCursor(IDC_LINK_CURSOR);
}

RECT CAboutDlg::ItemRect(UINT id)
{
    RECT r{};
    if (CGuiWnd* item = GetDlgItem(id)) {
        item->GetWindowRect(&r);
        ScreenToClient(&r);
    }
    return r;
}

void PaintAboutBand(CDC& dc, LONG W, LONG H)
{
    // For W = 480, b is 50 and s is 1: stripes run from x = 49 (red and green 255 - 255 / 50 =
    // 250) down to x = 2 (k = 48, value 11). For W from 0 to 9, b is 0, but the loop is not
    // entered, so nothing is divided by it.
    const LONG b = 5 * W / 48;
    const LONG s = std::max<LONG>(1, b / 64);
    dc.FillSolidRect(RECT{b, 0, W, H}, RGB(255, 255, 255));
    LONG x = b - s;
    for (LONG k = 1; x > s; ++k, x -= s) {
        const auto rg = static_cast<BYTE>(255 - (255 * s * k) / b);
        dc.FillSolidRect(RECT{x, 0, x + s, H}, RGB(rg, rg, 255));
    }
    // What is left of the last stripe, down to the left edge.
    dc.FillSolidRect(RECT{0, 0, x + s, H}, RGB(0, 0, 255));
}

void CAboutDlg::OnPaint()
{
    CPaintDC dc(this);
    RECT window;
    GetWindowRect(&window);
    ScreenToClient(&window);
    PaintAboutBand(dc, window.right, window.bottom);

    LOGFONT lf;
    lf.lfHeight = 14;
    lf.lfWeight = FW_SEMIBOLD;
    lf.lfFaceName = "Arial";
    CFont font;
    font.CreateFontIndirect(&lf);
    CFont* old = dc.SelectObject(&font);
    dc.SetBkMode(TRANSPARENT);
    dc.SetTextColor(RGB(0, 0, 0));
    RECT address = ItemRect(IDC_ADDRESS_AREA);
    dc.DrawText(kMakerAddress, &address, DT_CENTER | DT_WORDBREAK);
    RECT version = ItemRect(IDC_VERSION_AREA);
    dc.DrawText(GetVersionText(), &version, DT_CENTER | DT_WORDBREAK);
    // The old font goes back first: GDI must not delete a font that is still selected, and font is
    // destroyed when this method ends.
    dc.SelectObject(old);
}
