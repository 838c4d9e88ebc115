// `vexlo register [MODULE]` and `vexlo unregister [MODULE]`, the counterpart of the
// platform's registration tool: load a module, call its DllRegisterServer or
// DllUnregisterServer, say what came of it. The store is the per-user registration
// store ($XDG_CONFIG_HOME/QMX/Classes.ini). Runs in the calling thread.
#pragma once

#include <ostream>
#include <string>

// Exit codes, as the platform's tool has them.
inline constexpr int REGISTER_OK = 0;
inline constexpr int REGISTER_LOAD_FAILED = 3;   // the module cannot be loaded or did not start
inline constexpr int REGISTER_NO_EXPORT = 4;     // the module lacks the export
inline constexpr int REGISTER_CALL_FAILED = 5;   // the export failed

// The control's module built or installed with this program: <program folder>/../lib/VEXLO.so.
std::string DefaultModulePath();

// Loads module, calls the export, prints one line to out (success) or err (failure)
// with the result code in words; returns one of the exit codes above.
int RunRegistration(const std::string& module, bool bRegister, std::ostream& out, std::ostream& err);
