// Self-registration from registry scripts kept as resources of type
// "REGISTRY" in the module, and the type library of resource 1.
//
// A registry script is UTF-8 text, one statement a line; blank lines and
// lines starting with # are skipped. Paths are relative to the section's
// root; %NAME% in a path, a value name or a value is replaced by the
// registration value of that name (MODULE, CLSID, APPID, LIBID, PLUGINID),
// %% by a single %; an unknown name fails the script.
//
//   [classes]          what follows goes under HKEY_CLASSES_ROOT, or under
//                      HKEY_CURRENT_USER\Software\Classes when registration
//                      is per user
//   [user]             what follows goes under HKEY_CURRENT_USER always
//   keep  PATH         a parent: made when missing, never removed
//   key   PATH [= TEXT]  ours: made, with TEXT as its default value when
//                      given; removed with all below it on unregistration
//   fresh PATH [= TEXT]  as key, but deleted with all below it and made
//                      anew on every registration
//   text  PATH : NAME = TEXT    a string value in PATH (made when missing)
//   dword PATH : NAME = NUMBER  a DWORD value
//   sites PATH         one empty sub-key of PATH per site allowed for
//                      Internet Explorer (see ComIdentity); nothing, PATH
//                      included, when there is none
//
// Registration runs the statements in order; unregistration runs them in
// the reverse order, removing what key, fresh, text, dword and sites wrote
// and leaving every keep.
#pragma once

#include <windows.h>

#include <map>
#include <string>
#include <vector>

namespace FB {
namespace ActiveX {

// The process-wide per-user switch; off in a new process, it stays as last
// set.
void setPerUserRegistration(bool perUser);
bool perUserRegistration();

// Runs the text; register or unregister. Gives S_OK or the failure of the
// first statement that failed (registration stops there).
HRESULT runRegistryScript(const std::string& script, bool install,
                          const std::map<std::string, std::wstring>& values,
                          const std::vector<std::wstring>& sites);

// The registration values of this module (its path and the identity's
// ids), and the allowed sites from the identity's environment variable.
std::map<std::string, std::wstring> registrationValues();
std::vector<std::wstring> allowedSites();

// Runs the module's registry script resource of that id.
HRESULT updateRegistryFromResource(UINT resourceId, bool install);

// Registers or unregisters the module's type library (resource 1), for the
// current user when the per-user switch is on.
HRESULT registerTypeLibrary(bool install);

} // namespace ActiveX
} // namespace FB
