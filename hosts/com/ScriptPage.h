// A page script in the system's own JScript engine, as Internet Explorer
// runs it: the engine is made through COM (IActiveScript) and sees the
// control under the name `plugin`. Made and used on one thread, which has
// COM initialised as a single-threaded apartment.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <string>

#include "hosts/com/ComContainer.h"

struct IActiveScript;

namespace comhost {

class ScriptPage {
public:
    // The engine, with `plugin` standing for the object; failure() tells
    // why there is none.
    explicit ScriptPage(IDispatch* plugin);
    ~ScriptPage();
    ScriptPage(const ScriptPage&) = delete;
    ScriptPage& operator=(const ScriptPage&) = delete;

    const std::wstring& failure() const { return m_failure; }

    // The value of a JScript expression as text (Value::text); a script
    // error gives "error: " and the engine's description.
    std::wstring evaluate(const std::wstring& expression);

private:
    class Site;
    IActiveScript* m_engine = nullptr;
    Site* m_site = nullptr;
    std::wstring m_failure;
};

} // namespace comhost
