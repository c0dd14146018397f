// The demo: a page session against the plug-in's scripting object in the
// in-process host, with the simulated USB-CAN adapter on its bus.
#include <windows.h>

#include <cstdio>
#include <string>

#include "api/CorvaneTesslineAPI.h"
#include "drivers/zcan4usbfx/SimulatedAdapter.h"
#include "tests/support/InProcessHost.h"
#include "tests/support/UninstallEntry.h"

namespace {

// Strings are quoted to tell them from numbers: the text 500 prints as "500", the number as 500.
// Emptiness is tested first, so an empty variant is never converted.
std::string show(const FB::variant& v) {
    if (v.empty())
        return "undefined";
    if (v.is_of_type<std::string>() || v.is_of_type<std::wstring>())
        return "\"" + v.convert_cast<std::string>() + "\"";
    return v.convert_cast<std::string>();
}

// The shown text is only printed, never checked against args, so the caller must keep the two in
// step. It is written by hand because objects and callbacks have no plain text form.
FB::variant call(FB::JSAPI& object, const std::string& name, const FB::VariantList& args,
                 const std::string& shown = "") {
    try {
        FB::variant result = object.Invoke(name, args);
        std::printf("page> %s(%s) = %s\n", name.c_str(), shown.c_str(), show(result).c_str());
        return result;
    } catch (const FB::script_error& e) {
        std::printf("page> %s(%s) raised \"%s\"\n", name.c_str(), shown.c_str(), e.what());
        // A script error ends only this call: the empty variant lets the session go on. Exceptions
        // of other types pass through to the caller.
        return FB::variant();
    }
}

void members(const CorvaneTesslineAPI& api) {
    int count = 0;
    std::string list;
    for (const std::string& name : api.getMemberNames()) {
        // These names are left out of both the list and the count. A further built-in name would
        // be counted as a method until it is added here.
        if (name == "toString" || name == "getAttribute" || name == "setAttribute" || name == "getLastException" ||
            name == "value" || name == "valid" || name == "version")
            continue;
        list += " " + name;
        ++count;
    }
    std::printf("%d methods:%s\n", count, list.c_str());
}

// Takes one event from the callback, so it is called once for each event expected.
void showEvent(test::RecordingCallback& callback) {
    if (auto event = callback.next()) {
        std::printf("event> %s(", event->method.c_str());
        const auto texts = event->texts();
        for (size_t i = 0; i < texts.size(); ++i)
            std::printf("%s\"%s\"", i ? ", " : "", texts[i].c_str());
        std::printf(")\n");
    } else {
        std::printf("event> none arrived\n");
    }
}

void showConsole(test::InProcessHost& host) {
    for (const std::string& line : host.console()->lines())
        std::printf("console> %s\n", line.c_str());
    // Emptied after printing, so the next call shows only the lines logged since.
    host.console()->clear();
}

} // namespace

int main() {
    auto host = test::InProcessHost::create();

    std::printf("-- a page without the driver library\n");
    {
        // This object lives only in this block and is gone before the adapter is loaded; the host
        // is shared with the second page.
        auto api = std::make_shared<CorvaneTesslineAPI>(nullptr, host);
        members(*api);
        call(*api, "readCan", {8, FB::variant::null(), 100}, "8, null, 100");
    }

    std::printf("\n-- a page with the simulated adapter\n");
    auto adapter = zcansim::Adapter::load(L"full");
    if (!adapter) {
        std::printf("the simulated adapter did not load\n");
        return 1;
    }
    // Kept in scope to the end of main; its display name is the one getDriverVersion is asked for
    // below.
    test::UninstallEntry program(L"CorvaneTesslineDemo", L"Corvane CAN Driver", L"2.4.1");
    auto api = std::make_shared<CorvaneTesslineAPI>(nullptr, host);
    members(*api);
    std::printf("page> version = %s\n", show(api->GetProperty("version")).c_str());
    call(*api, "getCanBaudRates", {});
    call(*api, "getDriverVersion", {"Corvane CAN Driver"}, "\"Corvane CAN Driver\"");
    call(*api, "getDriverVersion", {}, "");
    call(*api, "setDebugLevel", {1}, "1");

    auto config = host->makeObject();
    config->setProperty("baud", 500);
    // The reply frames queued further down carry this ID, with the top bit set as well:
    // 0x80000123.
    config->setProperty("readID", 0x123);
    config->setProperty("writeID", 0x321);
    call(*api, "configCan", {FB::variant(config)}, "{baud: 500, readID: 0x123, writeID: 0x321}");
    call(*api, "getConfig", {});
    showConsole(*host);

    auto callback = host->makeCallback();
    // The text has the same layout as the reply below: 2, 0 in front, then two data bytes, 72 and
    // 105.
    call(*api, "writeCan", {"2,0,72,105", FB::variant(callback), 1000}, "\"2,0,72,105\", callback, 1000");
    showEvent(*callback);
    // Takes frames out until none is left, so a message split over several frames is shown whole.
    while (auto frame = adapter->takeSent()) {
        std::printf("bus> sent frame id 0x%08lX, %u bytes:", static_cast<unsigned long>(frame->id),
                    unsigned(frame->data.size()));
        for (uint8_t b : frame->data)
            std::printf(" %u", unsigned(b));
        std::printf("\n");
    }

    // A reply of 10 bytes in two frames, with a frame of another node between them.
    adapter->queueFrame(0x80000123u, {10, 0, 1, 2, 3, 4, 5, 6});
    // Its ID differs from readID, and it separates the reply's parts: 8 bytes before it and 4
    // after make 12, which are the leading 10, 0 and the values 1 to 10.
    adapter->queueFrame(0x80000777u, {9, 9});
    adapter->queueFrame(0x80000123u, {7, 8, 9, 10});
    std::printf("bus> queued a 12-byte message for id 0x123 in two frames, a foreign frame between them\n");
    // The frames are already queued when the read starts. The callback is the one writeCan used,
    // whose event was taken above if it had arrived.
    call(*api, "readCan", {100, FB::variant(callback), 2000}, "100, callback, 2000");
    showEvent(*callback);
    showConsole(*host);

    call(*api, "getCanDevices", {});
    showConsole(*host);

    host->shutdown();
    // Lets go of the object here, after the host's shutdown and while the callback, config and
    // adapter still exist.
    api.reset();
    return 0;
}
