// CDialog: a dialog made from a template of the module's resources (platform
// dialog units become pixels through the template font's base units), shown
// modally. DoModal creates the windows, runs OnInitDialog and then shows the
// dialog: through the dialog hook when a host installed one; in a real window when
// $DISPLAY names an X server (the modal loop keeps dispatching the thread's own
// queue, so timers, socket notices and posted messages go on meanwhile); otherwise
// painted into a raster and handed to the default hook. OK, Enter and Escape end it.
// WARNING: one thread, the one that calls DoModal. The dialog owns the controls it
// made from the template; members that subclass them are the derived class's own.
#pragma once

#include "platform/window/controls.h"
#include "resources/module_resources.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

class CDialog;

using INT_PTR = std::intptr_t;

// Dialog data exchange: only the control binding that the widgets use.
class CDataExchange {
public:
    CDataExchange(CDialog* dialog, BOOL saveAndValidate) : m_pDlgWnd(dialog), m_bSaveAndValidate(saveAndValidate) {}
    CDialog* m_pDlgWnd;
    BOOL m_bSaveAndValidate;
};
// Binds the dialog's item to the control object (subclasses it) the first time.
void DDX_Control(CDataExchange* pDX, UINT id, CGuiWnd& control);

class CDialog : public CGuiWnd {
public:
    explicit CDialog(UINT nIDTemplate);
    ~CDialog() override;

    // IDOK, IDCANCEL or what EndDialog was given; -1 when the dialog cannot be made.
    virtual INT_PTR DoModal();
    void EndDialog(int result);

    // The name a dialog hook sees and the window's title (there is no caption).
    virtual std::string GetDialogName() const;

    // Without showing: creates the windows from the template and runs OnInitDialog.
    // Used by DoModal, and by whoever wants the dialog's picture only
    // (PaintToRaster, then DestroyWindow). FALSE when the template is missing.
    BOOL CreateFromTemplate();
    // Paints all of the dialog into its raster now and returns the raster.
    const CBitmap& PaintToRaster();
    bool IsEnded() const { return m_bEnded; }

    const DialogTemplate* GetTemplate() const { return m_pTemplate; }
    SIZE GetBaseUnits() const { return m_baseUnits; }
    // Dialog units to pixels, each edge rounded as MulDiv(x, cx, 4) and MulDiv(y, cy, 8).
    void MapDialogRect(RECT* rect) const;
    BOOL UpdateData(BOOL saveAndValidate = TRUE);

    // Modal loops of dialogs running on the calling thread right now.
    static int ModalLoopDepth();

protected:
    virtual BOOL OnInitDialog();
    virtual void OnOK();
    virtual void OnCancel();
    virtual void DoDataExchange(CDataExchange* pDX);

    LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
    BOOL OnCommand(WPARAM wParam, LPARAM lParam) override;
    void OnClose() override;
    void OnKeyDown(UINT virtualKey) override;
    HBRUSH GetClassBrush() const override;

private:
    INT_PTR ShowThroughHook();
    INT_PTR RunModalLoop();

    UINT m_nIDTemplate;
    const DialogTemplate* m_pTemplate = nullptr;
    CFont m_font;
    SIZE m_baseUnits;
    std::vector<std::unique_ptr<CGuiWnd>> m_items;
    bool m_bEnded = false;
    int m_nResult = 0;
};


