// CAboutDlg: the About box of the control (dialog template 100): the maker's logos
// drawn by two LEDs, a colour band fading from blue to white on the left, the
// maker's address block, the module name with its version and the year, and two
// link labels for the web site and the e-mail address. Constructed on the stack,
// given its module name and version, shown with DoModal. One thread, the caller's.
#pragma once

#include "about/label.h"
#include "about/led.h"
#include "platform/window/dialog.h"

#include <string>

// The maker's texts.
inline constexpr const char* kMakerName = "QMX";
inline constexpr const char* kMakerAddress =
    "QMX Studio Systems\nBeispielstrasse 12\n10115 Musterstadt\nHotline: +49 30 555 0100";
inline constexpr const char* kMakerWeb = "www.qmx.example";
inline constexpr const char* kMakerMail = "info@qmx.example";

class CAboutDlg : public CDialog {
public:
    static constexpr UINT IDD = 100;
    static constexpr UINT IDC_WEB = 1000;
    static constexpr UINT IDC_MAIL = 1001;
    static constexpr UINT IDC_ADDRESS_AREA = 1022;
    static constexpr UINT IDC_VERSION_AREA = 1023;
    static constexpr UINT IDC_LOGO1 = 1024;
    static constexpr UINT IDC_LOGO2 = 1025;
    static constexpr UINT IDB_LOGO1 = 131;
    static constexpr UINT IDB_LOGO1_MASK = 132;
    static constexpr UINT IDB_LOGO2 = 133;
    static constexpr UINT IDB_LOGO2_MASK = 134;
    static constexpr UINT IDC_LINK_CURSOR = 104;

    CAboutDlg();

    void SetModuleName(const std::string& name) { m_strModuleName = name; }
    void SetVersion(const std::string& version) { m_strVersion = version; }
    void SetYear(const std::string& year) { m_strYear = year; }
    const std::string& GetModuleName() const { return m_strModuleName; }
    const std::string& GetVersion() const { return m_strVersion; }
    const std::string& GetYear() const { return m_strYear; }

    // "<module name> Version <version>", an empty line, the notice with the year.
    std::string GetVersionText() const;
    std::string GetDialogName() const override { return "About"; }

    CLabel& GetWebLabel() { return m_webLabel; }
    CLabel& GetMailLabel() { return m_mailLabel; }
    CLed& GetLogo(int which) { return which == 0 ? m_logo1 : m_logo2; }

protected:
    BOOL OnInitDialog() override;
    void DoDataExchange(CDataExchange* pDX) override;
    void OnPaint() override;

private:
    void InitLinkLabel(CLabel& label, const std::string& text, const std::string& target);
    RECT ItemRect(UINT id);

    std::string m_strModuleName;
    std::string m_strVersion;
    std::string m_strYear;
    CLabel m_webLabel;
    CLabel m_mailLabel;
    CLed m_logo1;
    CLed m_logo2;
    CBitmap m_bmLogo1;
    CBitmap m_bmLogo1Mask;
    CBitmap m_bmLogo2;
    CBitmap m_bmLogo2Mask;
};

// The band of the About box on a context whose dialog is W wide and H high:
// b = 5W/48 wide, stripes of s = max(1, b/64) pixels fading from white to blue.
void PaintAboutBand(CDC& dc, LONG W, LONG H);
