#include "drivers/zcan4usbfx/SimulatedAdapter.h"

#include <algorithm>
#include <cstring>

#ifndef ZCAN_SIM_DIR
#error "ZCAN_SIM_DIR: the build folder of the simulated adapter's DLLs"
#endif

namespace zcansim {

namespace {

template <class Fn> void bind(HMODULE module, Fn& entry, const char* name) {
    entry = module ? reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(module, name))) : nullptr;
}

} // namespace

const char* const kEntryPointNames[7] = {
    "SetCANBaud", "ResetInterface", "SendCANMess", "RecCANMess", "GetCANMess", "GetNumCANMess", "GetInfo",
};

EntryPoints bindEntryPoints(HMODULE module) {
    EntryPoints e{};
    bind(module, e.SetCANBaud, "SetCANBaud");
    bind(module, e.ResetInterface, "ResetInterface");
    bind(module, e.SendCANMess, "SendCANMess");
    bind(module, e.RecCANMess, "RecCANMess");
    bind(module, e.GetCANMess, "GetCANMess");
    bind(module, e.GetNumCANMess, "GetNumCANMess");
    bind(module, e.GetInfo, "GetInfo");
    return e;
}

std::wstring Adapter::dllPath(const std::wstring& variant) {
    // The build folder is a Unix path; Wine shows the root file system as Z:.
    const char* folder = ZCAN_SIM_DIR;
    const int n = MultiByteToWideChar(CP_UTF8, 0, folder, -1, nullptr, 0);
    std::wstring path(n > 0 ? size_t(n - 1) : 0, L'\0');
    if (n > 1)
        MultiByteToWideChar(CP_UTF8, 0, folder, -1, &path[0], n);
    std::replace(path.begin(), path.end(), L'/', L'\\');
    return L"Z:" + path + L"\\" + variant + L"\\ZCAN4USBFX.DLL";
}

std::unique_ptr<Adapter> Adapter::load(const std::wstring& variant) {
    HMODULE module = LoadLibraryW(dllPath(variant).c_str());
    if (!module)
        return nullptr;
    std::unique_ptr<Adapter> a(new Adapter);
    a->mModule = module;
    bind(module, a->mReset, "ZcanSimReset");
    bind(module, a->mQueueFrame, "ZcanSimQueueFrame");
    bind(module, a->mHeldCount, "ZcanSimHeldCount");
    bind(module, a->mTakeSent, "ZcanSimTakeSent");
    bind(module, a->mSentCount, "ZcanSimSentCount");
    bind(module, a->mSetStatus, "ZcanSimSetStatus");
    bind(module, a->mPushStatus, "ZcanSimPushStatus");
    bind(module, a->mClearStatus, "ZcanSimClearStatus");
    bind(module, a->mSetInfo, "ZcanSimSetInfo");
    bind(module, a->mCallCount, "ZcanSimCallCount");
    bind(module, a->mCallLog, "ZcanSimCallLog");
    bind(module, a->mClearLog, "ZcanSimClearLog");
    bind(module, a->mSetLoopback, "ZcanSimSetLoopback");
    bind(module, a->mSetCallTime, "ZcanSimSetCallTime");
    bind(module, a->mOverlapCount, "ZcanSimOverlapCount");
    const bool complete = a->mReset && a->mQueueFrame && a->mHeldCount && a->mTakeSent && a->mSentCount &&
                          a->mSetStatus && a->mPushStatus && a->mClearStatus && a->mSetInfo && a->mCallCount &&
                          a->mCallLog && a->mClearLog && a->mSetLoopback && a->mSetCallTime &&
                          a->mOverlapCount;
    if (!complete)
        return nullptr; // the destructor frees the module
    return a;
}

Adapter::~Adapter() {
    if (mModule)
        FreeLibrary(mModule);
}

void Adapter::reset() {
    mReset();
}

void Adapter::queueFrame(uint32_t id, const std::vector<uint8_t>& data, int lengthField) {
    const int count = int(std::min<size_t>(data.size(), 8));
    mQueueFrame(id, data.data(), count, lengthField < 0 ? count : lengthField);
}

int Adapter::heldCount() {
    return mHeldCount();
}

std::optional<SentFrame> Adapter::takeSent() {
    unsigned long id = 0;
    unsigned char data[8] = {};
    int length = 0;
    if (!mTakeSent(&id, data, &length))
        return std::nullopt;
    length = std::clamp(length, 0, 8);
    return SentFrame{static_cast<uint32_t>(id), std::vector<uint8_t>(data, data + length)};
}

int Adapter::sentCount() {
    return mSentCount();
}

void Adapter::setStatus(const std::string& entryPoint, int status) {
    mSetStatus(entryPoint.c_str(), status);
}

void Adapter::pushStatus(const std::string& entryPoint, int status) {
    mPushStatus(entryPoint.c_str(), status);
}

void Adapter::clearStatus(const std::string& entryPoint) {
    mClearStatus(entryPoint.c_str());
}

void Adapter::setInfo(const std::array<uint8_t, 3>& version, uint8_t feature, const std::string& manufacturer,
                      const std::array<uint8_t, 10>& controllers) {
    unsigned char name[20] = {};
    std::memcpy(name, manufacturer.data(), std::min<size_t>(manufacturer.size(), sizeof name));
    mSetInfo(version.data(), feature, name, controllers.data());
}

int Adapter::callCount(const std::string& entryPoint) {
    return mCallCount(entryPoint.c_str());
}

std::string Adapter::callLog() {
    // The log may grow between the two calls; ask again until it fits.
    std::string text(size_t(std::max(mCallLog(nullptr, 0), 0)), '\0');
    for (;;) {
        const int length = mCallLog(&text[0], int(text.size()) + 1);
        if (length <= int(text.size())) {
            text.resize(size_t(length));
            return text;
        }
        text.assign(size_t(length), '\0');
    }
}

void Adapter::clearLog() {
    mClearLog();
}

void Adapter::setLoopback(bool on) {
    mSetLoopback(on ? 1 : 0);
}

void Adapter::setCallTime(int microseconds) {
    mSetCallTime(microseconds);
}

int Adapter::overlapCount() {
    return mOverlapCount();
}

} // namespace zcansim
