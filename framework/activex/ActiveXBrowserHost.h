// The browser host of an ActiveX control: the page's window comes from the
// control's client site, and calls reach the control's thread (the
// browser's main thread) through a message-only window of that thread.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <functional>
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
// IDispatch pointers, which belong to the main thread: each pointer is
// released there exactly once, whichever thread lets go of its object last.
// A pointer let go of on another thread waits here for the main thread,
// which takes it at the next drain or, at the latest, when the host shuts
// down and closes the table; a closed table takes no new pointer.
class ComObjectTable {
public:
    // Takes a reference to the object's pointer and counts the object in;
    // a closed table leaves the object without a pointer.
    void add(ComJSObject* obj);
    // Counts the object out. Its pointer is released at once on the main
    // thread; on another thread it is kept for the main thread, and true
    // asks the caller to schedule a drain there.
    bool remove(ComJSObject* obj);
    // Main thread: releases the pointers kept for it.
    void releasePending();
    // Main thread: releases every pointer held or kept, and takes no new one.
    void close();
    // Objects that hold a pointer.
    size_t size() const;

private:
    static void releaseAll(const std::vector<IDispatch*>& held);

    const std::thread::id m_mainThread = std::this_thread::get_id();
    mutable std::mutex m_lock;
    std::set<ComJSObject*> m_objects;
    std::vector<IDispatch*> m_pending;
    bool m_closed = false;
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
    // out and the site, and destroys its message window; once.
    void shutdownHost();

    // Wraps a page object (main thread); empty for a null pointer.
    JSObjectPtr wrapDispatch(IDispatch* disp);

    // Runs what is queued; the message window calls it.
    void runPending() { runQueuedCalls(); }

    // How many of the host's objects still hold a page object.
    size_t pageObjectCount() const { return m_objects->size(); }

    // Test seam, off by default: called on the main thread at the start of
    // shutdownHost, so that a test can hold open the moment in which the
    // plug-in's threads let go of page objects while the host shuts down.
    static void setShutdownPause(std::function<void(ActiveXBrowserHost&)> pause);

protected:
    ActiveXBrowserHost();
    bool _scheduleAsyncCall(void (*fn)(void*), void* data) override;

private:
    IDispatch* findWindow();

    HWND m_messageWindow = nullptr;
    IUnknown* m_site = nullptr;
    bool m_windowLookedUp = false;
    bool m_hostShutDown = false;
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
