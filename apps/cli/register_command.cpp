/*
 * Loads a module, calls its register or unregister export and turns each outcome into one line of
 * text and an exit code. RunRegistration stops at the first step that fails, so the code tells how
 * far it came. DefaultModulePath finds the control's module from the program's own place on disk.
 */
#include "apps/cli/register_command.h"

#include "platform/com/com.h"
#include "platform/com/com_loader.h"
#include "platform/com/com_module.h"

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <memory>

namespace {

// The cast prints a negative HRESULT as its bit pattern: E_OUTOFMEMORY gives "0x8007000E".
std::string Hex(HRESULT hr)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

// The result of a registration export in words. SELFREG_E_TYPELIB shares its number
// with a connection-point code, so the words depend on who answered.
std::string RegistrationResultText(HRESULT hr)
{
    switch (hr) {
    case S_OK: return "S_OK";
    case SELFREG_E_TYPELIB: return Hex(hr) + " (the type library could not be registered)";
    case SELFREG_E_CLASS: return Hex(hr) + " (a class could not be registered)";
    case E_DLL_INIT_FAILED: return Hex(hr) + " (the module failed to start)";
    case E_OUTOFMEMORY: return Hex(hr) + " (out of memory)";
    default: return Hex(hr);
    }
}

// The link names the running program, so the result depends on the current folder only when the
// link cannot be read.
std::string ProgramFolder()
{
    std::error_code ec;
    std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::string(".") : self.parent_path().string();
}

} // namespace

// The ".." is folded as text: /opt/x/bin gives /opt/x/lib/VEXLO.so.
std::string DefaultModulePath()
{
    return (std::filesystem::path(ProgramFolder()) / ".." / "lib" / "VEXLO.so").lexically_normal().string();
}

int RunRegistration(const std::string& module, bool bRegister, std::ostream& out, std::ostream& err)
{
    const char* exportName = bRegister ? DLL_REGISTER_SERVER : DLL_UNREGISTER_SERVER;
    CModuleLibrary library;
    if (!library.Load(module)) {
        err << "cannot load " << library.Path() << ": " << library.Error() << "\n";
        return REGISTER_LOAD_FAILED;
    }
    auto call = reinterpret_cast<DllRegisterServerFunc>(library.Symbol(exportName));
    if (call == nullptr) {
        err << library.Error() << "\n";
        return REGISTER_NO_EXPORT;
    }
    const HRESULT hr = call();
    // Tested before FAILED, which this code satisfies too: a module that did not start counts as
    // not loaded.
    if (hr == E_DLL_INIT_FAILED) {
        err << exportName << " in " << library.Path() << " failed: " << RegistrationResultText(hr) << "\n";
        return REGISTER_LOAD_FAILED;
    }
    if (FAILED(hr)) {
        err << exportName << " in " << library.Path() << " failed: " << RegistrationResultText(hr) << "; store "
            << RegistrationStorePath() << "\n";
        return REGISTER_CALL_FAILED;
    }
    out << exportName << " in " << library.Path() << " succeeded (" << RegistrationStorePath() << ").\n";
    return REGISTER_OK;
}
