// IVexloSettingsStatus: an extension of the control beside its dispatch interface
// (no dispatch id, not in the type library), through which a container learns that
// the control could not store the connection settings it was given. The dispatch
// methods that write them have no result to say so. Any container reaches it with
// QueryInterface, also on a control made by the loadable module. The control's thread.
#pragma once

#include "platform/com/com.h"
#include "platform/com/com_bstr.h"

struct IVexloSettingsStatus : IUnknown {
    static constexpr IID iid{0x8585C26A, 0x0002, 0x4A82, {0x9D, 0xB8, 0x16, 0x22, 0x08, 0x1B, 0x76, 0x24}};
    // After SetTcpIpParameter, SetConnectData1 or SetConnectData2: S_OK and the reason
    // in *pReason (a new string the caller frees) when the settings were refused and
    // nothing was stored, so that Open fails with ERROR_CANTWRITE until a later write
    // stores them; S_FALSE and null when the last write stored them or none was made.
    // E_POINTER when pReason is null.
    virtual HRESULT GetSettingsRefusal(BSTR* pReason) = 0;
};
