// corvane_npapi_host.exe: loads npCorvaneTessline.dll as an NPAPI browser
// does and runs a page script against it.
//
//   corvane_npapi_host.exe [options] <page.js>
//
//   --dll <path>          the module (default: the one of this build tree)
//   --adapter             load the simulated USB-CAN adapter first and give
//                         the page an `adapter` object to steer it
//   --program <name=ver>  an installed program under the current user's
//                         uninstall key for the run
//   --param <name=value>  an attribute of the embedded object
//   --timeout <seconds>   how long the page may take to call done()
//
// The page runs first (it may describe the embedded object's attributes in
// a global `embedParams`); then the object is embedded, `plugin` is set to
// its scriptable object and the page's main() is called. The host runs
// events and timers until the page calls done() or fail(text).
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "hosts/npapi/NpapiBrowser.h"
#include "tests/support/UninstallEntry.h"

namespace {

const char* const kMimeType = "application/x-corvanetessline";

std::wstring widen(const std::string& text) {
    if (text.empty())
        return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), nullptr, 0);
    std::wstring out(size_t(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), int(text.size()), &out[0], n);
    return out;
}

// The page's `adapter`: queueFrame(id, "b,b,..."), sentFrames() as
// "id:b,b;..." text, callCount(entryPoint).
NPObject* makeAdapterObject(npapihost::Browser& browser, zcansim::Adapter& adapter) {
    using npapihost::Browser;
    std::map<std::string, npapihost::HostMethod> methods;
    methods["queueFrame"] = [&adapter](const NPVariant* args, uint32_t argc, NPVariant*) {
        if (argc < 2)
            return false;
        const uint32_t id = uint32_t(std::strtoul(Browser::text(args[0]).c_str(), nullptr, 0));
        std::vector<uint8_t> data;
        std::stringstream list(Browser::text(args[1]));
        std::string part;
        while (std::getline(list, part, ','))
            if (!part.empty())
                data.push_back(uint8_t(std::strtoul(part.c_str(), nullptr, 10)));
        adapter.queueFrame(id, data);
        return true;
    };
    methods["sentFrames"] = [&adapter, &browser](const NPVariant*, uint32_t, NPVariant* result) {
        std::string text;
        while (auto frame = adapter.takeSent()) {
            char id[16];
            std::snprintf(id, sizeof(id), "0x%08lX", static_cast<unsigned long>(frame->id));
            text += (text.empty() ? "" : ";") + std::string(id) + ":";
            for (size_t i = 0; i < frame->data.size(); ++i)
                text += (i ? "," : "") + std::to_string(frame->data[i]);
        }
        browser.setString(*result, text);
        return true;
    };
    methods["callCount"] = [&adapter](const NPVariant* args, uint32_t argc, NPVariant* result) {
        if (argc < 1)
            return false;
        result->type = NPVariantType_Int32;
        result->value.intValue = adapter.callCount(Browser::text(args[0]));
        return true;
    };
    return browser.makeHostObject(std::move(methods));
}

int usage() {
    std::fprintf(stderr, "usage: corvane_npapi_host.exe [--dll path] [--adapter] [--program name=version] "
                         "[--param name=value] [--timeout s] page.js\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    std::string dll = CORVANE_PLUGIN_DLL, page;
    bool withAdapter = false;
    std::vector<std::string> programs;
    npapihost::Params extraParams;
    int timeoutSeconds = 30;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--dll" && i + 1 < argc) {
            dll = argv[++i];
        } else if (arg == "--adapter") {
            withAdapter = true;
        } else if (arg == "--program" && i + 1 < argc) {
            programs.push_back(argv[++i]);
        } else if (arg == "--param" && i + 1 < argc) {
            const std::string p = argv[++i];
            const size_t eq = p.find('=');
            if (eq == std::string::npos)
                return usage();
            extraParams.emplace_back(p.substr(0, eq), p.substr(eq + 1));
        } else if (arg == "--timeout" && i + 1 < argc) {
            timeoutSeconds = std::atoi(argv[++i]);
        } else if (!arg.empty() && arg[0] != '-' && page.empty()) {
            page = arg;
        } else {
            return usage();
        }
    }
    if (page.empty())
        return usage();

    std::ifstream in(page, std::ios::binary);
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", page.c_str());
        return 2;
    }
    std::stringstream source;
    source << in.rdbuf();

    // Programs for getDriverVersion to find, removed again at the end.
    std::vector<std::unique_ptr<test::UninstallEntry>> installed;
    for (const std::string& p : programs) {
        const size_t eq = p.find('=');
        if (eq == std::string::npos)
            continue;
        installed.push_back(std::make_unique<test::UninstallEntry>(
            L"CorvaneNpapiHostDemo" + std::to_wstring(installed.size()), widen(p.substr(0, eq)),
            widen(p.substr(eq + 1))));
    }

    int exitCode = 0;
    {
        std::unique_ptr<zcansim::Adapter> adapter;
        if (withAdapter) {
            adapter = zcansim::Adapter::load(L"full");
            if (!adapter) {
                std::fprintf(stderr, "host> the simulated adapter did not load\n");
                return 1;
            }
            std::printf("host> simulated USB-CAN adapter loaded\n");
        }

        npapihost::Browser browser;
        if (!browser.load(widen(dll))) {
            std::fprintf(stderr, "host> cannot load %s: %s\n", dll.c_str(), browser.loadError().c_str());
            return 1;
        }
        std::printf("host> loaded %s; NP_GetEntryPoints %d, NP_Initialize %d\n", dll.c_str(),
                    int(browser.getEntryPoints()), int(browser.initialize()));
        if (adapter) {
            NPObject* obj = makeAdapterObject(browser, *adapter);
            browser.setGlobal("adapter", obj);
            browser.release(obj);
        }

        std::string error;
        if (!browser.run(source.str(), page, &error)) {
            std::printf("host> the page failed to run: %s\n", error.c_str());
            exitCode = 1;
        } else {
            npapihost::Params params = browser.globalParams("embedParams");
            params.insert(params.end(), extraParams.begin(), extraParams.end());
            NPError result = 0;
            NPP npp = browser.newInstance(kMimeType, params, &result);
            std::printf("host> NPP_New(%s) %d\n", kMimeType, int(result));
            if (npp) {
                NPObject* scriptable = browser.scriptableObject(npp);
                browser.setGlobal("plugin", scriptable);
                if (scriptable)
                    browser.release(scriptable);
                if (browser.hasGlobalFunction("main") && !browser.callGlobal("main", &error)) {
                    std::printf("host> main() raised: %s\n", error.c_str());
                    exitCode = 1;
                }
                if (exitCode == 0 && !browser.runUntilDone(std::chrono::seconds(timeoutSeconds))) {
                    std::printf("host> the page did not call done() within %d s\n", timeoutSeconds);
                    exitCode = 1;
                }
                std::printf("host> NPP_Destroy %d\n", int(browser.destroyInstance(npp)));
            } else {
                exitCode = 1;
            }
        }
        if (browser.pageFailed() || !browser.scriptErrors().empty())
            exitCode = 1;
        std::printf("host> NP_Shutdown %d\n", int(browser.shutdown()));
        const auto off = browser.offThreadCalls();
        std::printf("host> %u calls posted through NPN_PluginThreadAsyncCall; %u browser calls off the main "
                    "thread%s%s\n",
                    unsigned(browser.asyncCallsPosted()), unsigned(off.size()), off.empty() ? "" : ", first: ",
                    off.empty() ? "" : off.front().c_str());
        if (!off.empty())
            exitCode = 1;
        for (const std::string& fault : npapihost::Browser::takeMemoryFaults()) {
            std::printf("host> memory fault: %s\n", fault.c_str());
            exitCode = 1;
        }
    }
    return exitCode;
}
