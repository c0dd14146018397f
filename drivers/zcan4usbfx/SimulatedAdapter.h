// The simulated USB-CAN adapter, for tests and the demo: loads a variant of
// ZCAN4USBFX.DLL from the build tree by its full path and steers it through
// its control exports.
//
// Nothing links the DLL. The plug-in loads it by its bare name; once a module
// of that name is loaded in the process, that load answers the same module,
// so the plug-in and the test share one simulated bus. Keep the Adapter alive
// for as long as the plug-in should see the adapter.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zcansim {

// A frame that the driver accepted from SendCANMess.
struct SentFrame {
    uint32_t id;
    std::vector<uint8_t> data;
};

// The vendor's entry points, bound by name from a loaded module; an entry
// point the module lacks is null.
struct EntryPoints {
    short(WINAPI* SetCANBaud)(unsigned char, unsigned char, unsigned short);
    short(WINAPI* ResetInterface)(unsigned char, unsigned char);
    short(WINAPI* SendCANMess)(unsigned char, unsigned char, unsigned long, unsigned char, unsigned char,
                               unsigned char*);
    short(WINAPI* RecCANMess)(unsigned char, unsigned char, unsigned long, unsigned char);
    short(WINAPI* GetCANMess)(unsigned char, unsigned char, unsigned char*);
    short(WINAPI* GetNumCANMess)(unsigned char, unsigned char);
    short(WINAPI* GetInfo)(unsigned char, unsigned char, unsigned char*, unsigned char*, unsigned char*,
                           unsigned char*);
};
EntryPoints bindEntryPoints(HMODULE module);

// The seven names, in the order of EntryPoints.
extern const char* const kEntryPointNames[7];

class Adapter {
public:
    // The Windows path of a variant's DLL in the build tree: L"full" or
    // L"without-<EntryPoint>".
    static std::wstring dllPath(const std::wstring& variant = L"full");
    // Loads the variant by its full path; null if it does not load or lacks a
    // control export.
    static std::unique_ptr<Adapter> load(const std::wstring& variant = L"full");

    ~Adapter(); // FreeLibrary
    Adapter(const Adapter&) = delete;
    Adapter& operator=(const Adapter&) = delete;

    HMODULE module() const { return mModule; }
    EntryPoints entryPoints() const { return bindEntryPoints(mModule); }

    // Empties the bus and the sent frames, drops every chosen status, the
    // call counts, the overlaps and the log, restores the default
    // information, loopback off, call time 0.
    void reset();
    // A received frame; lengthField is what the record's byte 1 reports
    // (-1: data.size()). At most 8 data bytes are kept.
    void queueFrame(uint32_t id, const std::vector<uint8_t>& data, int lengthField = -1);
    int heldCount();
    // The oldest frame that SendCANMess accepted.
    std::optional<SentFrame> takeSent();
    int sentCount();
    // Statuses by entry point name ("SendCANMess", ...): a standing one, a
    // one-shot that is answered once before the standing one, and clearing both.
    void setStatus(const std::string& entryPoint, int status);
    void pushStatus(const std::string& entryPoint, int status);
    void clearStatus(const std::string& entryPoint);
    // What GetInfo copies out; the manufacturer is cut or zero-padded to 20 bytes.
    void setInfo(const std::array<uint8_t, 3>& version, uint8_t feature, const std::string& manufacturer,
                 const std::array<uint8_t, 10>& controllers);
    // Calls of an entry point since the last reset (-1: no such entry point).
    int callCount(const std::string& entryPoint);
    // One line per call of every entry point but GetNumCANMess, the first 4096.
    std::string callLog();
    void clearLog();
    // On: every accepted sent frame is also queued as received.
    void setLoopback(bool on);
    // Each vendor call lasts at least this long; and how many vendor calls
    // began while another was still in flight, since the last reset.
    void setCallTime(int microseconds);
    int overlapCount();

private:
    Adapter() = default;

    HMODULE mModule = nullptr;
    void(WINAPI* mReset)() = nullptr;
    void(WINAPI* mQueueFrame)(unsigned long, const unsigned char*, int, int) = nullptr;
    int(WINAPI* mHeldCount)() = nullptr;
    int(WINAPI* mTakeSent)(unsigned long*, unsigned char*, int*) = nullptr;
    int(WINAPI* mSentCount)() = nullptr;
    void(WINAPI* mSetStatus)(const char*, int) = nullptr;
    void(WINAPI* mPushStatus)(const char*, int) = nullptr;
    void(WINAPI* mClearStatus)(const char*) = nullptr;
    void(WINAPI* mSetInfo)(const unsigned char*, unsigned char, const unsigned char*, const unsigned char*) = nullptr;
    int(WINAPI* mCallCount)(const char*) = nullptr;
    int(WINAPI* mCallLog)(char*, int) = nullptr;
    void(WINAPI* mClearLog)() = nullptr;
    void(WINAPI* mSetLoopback)(int) = nullptr;
    void(WINAPI* mSetCallTime)(int) = nullptr;
    int(WINAPI* mOverlapCount)() = nullptr;
};

} // namespace zcansim
