#include "plugin/PluginFactory.h"

#include <atomic>
#include <mutex>
#include <vector>

#include "plugin/CorvaneTessline.h"

const char* const mimeDescription = "application/x-corvanetessline::Corvane Tessline 1.0.1908.4;";

namespace {

std::atomic<int> initializeCount{0};
std::atomic<int> deinitializeCount{0};

struct DescriptionTable {
    bool filled = false;
    std::map<std::string, std::string> descriptions;
};

DescriptionTable& descriptionTable() {
    static DescriptionTable table;
    return table;
}

// Splits at every delimiter, keeping empty pieces.
std::vector<std::string> pieces(const std::string& text, char delimiter) {
    std::vector<std::string> out(1);
    for (char c : text) {
        if (c == delimiter)
            out.emplace_back();
        else
            out.back() += c;
    }
    return out;
}

} // namespace

FB::PluginCorePtr PluginFactory::makePlugin(const std::string&) {
    return std::make_shared<CorvaneTessline>();
}

void PluginFactory::libraryInitialize() {
    ++initializeCount;
    CorvaneTessline::onLibraryInitialize();
}

void PluginFactory::libraryDeinitialize() {
    ++deinitializeCount;
    CorvaneTessline::onLibraryDeinitialize();
}

int libraryInitializeCount() {
    return initializeCount.load();
}

int libraryDeinitializeCount() {
    return deinitializeCount.load();
}

FB::FactoryBasePtr factoryInstance() {
    // Made once, even when two threads ask first at the same time; kept
    // until the module unloads.
    static const FB::FactoryBasePtr factory = std::make_shared<PluginFactory>();
    return factory;
}

void loadPluginMetadata() {
    DescriptionTable& table = descriptionTable();
    if (table.filled)
        return;
    for (const std::string& entry : pieces(mimeDescription, ';')) {
        const std::vector<std::string> fields = pieces(entry, ':');
        if (fields.size() > 2)
            table.descriptions[fields[0]] = fields[2];
    }
    table.filled = true;
}

std::string pluginNameForMimeType(const std::string&) {
    return "Corvane Tessline";
}

std::string pluginDescriptionForMimeType(const std::string& mimetype) {
    loadPluginMetadata();
    const auto& descriptions = descriptionTable().descriptions;
    auto it = descriptions.find(mimetype);
    return it == descriptions.end() ? "Unknown Description" : it->second;
}

bool guiEnabled() {
    return true;
}
