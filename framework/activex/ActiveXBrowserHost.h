// The browser host of an ActiveX control: the page's window comes from the
// control's client site, and calls reach the control's thread (the
// browser's main thread) through a message-only window of that thread.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "framework/BrowserHost.h"
#include "framework/JSObject.h"

namespace FB {
namespace ActiveX {

class ActiveXBrowserHost;
class ComJSObject;
using ActiveXBrowserHostPtr = std::shared_ptr<ActiveXBrowserHost>;

// The page objects that a host has handed out. They hold the page's
// IDispatch pointers, which belong to the main thread; when the host shuts
// down it releases them all there.
class ComObjectTable {
public:
    std::thread::id mainThread() const { return m_mainThread; }
    void add(ComJSObject* obj);
    // Takes the object out; gives the pointer it still held, if any.
    IDispatch* remove(ComJSObject* obj);
    // Takes every held pointer, for the caller to release.
    std::vector<IDispatch*> detachAll();

private:
    friend class ComJSObject;
    const std::thread::id m_mainThread = std::this_thread::get_id();
    std::mutex m_lock;
    std::set<ComJSObject*> m_objects;
};

class ActiveXBrowserHost : public BrowserHost {
public:
    // On the thread that then acts as the main thread. The site may be
    // empty (no page window then).
    static ActiveXBrowserHostPtr create(IUnknown* site);
    ~ActiveXBrowserHost() override;

    // The window that the site offers: the site's IServiceProvider for
    // SID_SHTMLWindow, else the parentWindow of its container's document.
    // Empty when there is none.
    DOM::WindowPtr getDOMWindow() override;

    // Main thread: shuts the host down, releases every page object it gave
    // out and the site, and destroys its message window.
    void shutdownHost();

    // Wraps a page object (main thread); empty for a null pointer.
    JSObjectPtr wrapDispatch(IDispatch* disp);

    // Runs what is queued; the message window calls it.
    void runPending() { runQueuedCalls(); }

protected:
    ActiveXBrowserHost();
    bool _scheduleAsyncCall(void (*fn)(void*), void* data) override;

private:
    IDispatch* findWindow();

    HWND m_messageWindow = nullptr;
    IUnknown* m_site = nullptr;
    bool m_windowLookedUp = false;
    JSObjectPtr m_window;
    std::shared_ptr<ComObjectTable> m_objects;
};

// An object of the page (window, console, a callback object, a function)
// seen through its IDispatch. Calls are made on the main thread; the pointer
// is released there, too.
class ComJSObject : public JSObject {
public:
    ComJSObject(const ActiveXBrowserHostPtr& host, IDispatch* disp,
                const std::shared_ptr<ComObjectTable>& table);
    ~ComJSObject() override;

    // Main thread only; no reference added; null once the host shut down.
    IDispatch* dispatch() const { return m_disp; }

protected:
    bool HasMethodOnMainThread(const std::string& name) const override;
    bool HasPropertyOnMainThread(const std::string& name) const override;
    variant GetPropertyOnMainThread(const std::string& name) override;
    void SetPropertyOnMainThread(const std::string& name, const variant& value) override;
    variant InvokeOnMainThread(const std::string& name, const VariantList& args) override;
    std::vector<std::string> getMemberNamesOnMainThread() const override;

private:
    friend class ComObjectTable;
    bool findId(const std::string& name, DISPID& id) const;
    ActiveXBrowserHostPtr host() const;
    variant call(DISPID id, WORD flags, const VariantList& args, const char* what);

    IDispatch* m_disp;
    std::shared_ptr<ComObjectTable> m_table;
};

} // namespace ActiveX
} // namespace FB
