// A method call through the plug-in's scriptable object in the test
// browser, for the reload suites.
#pragma once

#include <string>

#include "hosts/npapi/NpapiBrowser.h"

namespace reloadtest {

// A page with one new instance of the plug-in: the answer of its scripting
// object to a method without arguments, as text, or a text in parentheses
// when the instance, the object or the call failed. The instance is destroyed
// again.
inline std::string instanceAnswer(npapihost::Browser& browser, const char* method) {
    NPP npp = browser.newInstance("application/x-corvanetessline");
    if (!npp)
        return "(no instance)";
    std::string answer = "(no object)";
    if (NPObject* obj = browser.scriptableObject(npp)) {
        NPVariant result;
        answer = "(failed)";
        if (browser.browserFuncs().invoke(npp, obj, browser.identifier(method), nullptr, 0, &result)) {
            answer = npapihost::Browser::text(result);
            browser.releaseVariant(result);
        }
        browser.release(obj);
    }
    browser.destroyInstance(npp);
    return answer;
}

} // namespace reloadtest
