// PluginFactory: the process's one factory of plug-in objects, and the
// plug-in's identity.
#pragma once

#include <map>
#include <string>

#include "framework/PluginCore.h"

class PluginFactory : public FB::FactoryBase {
public:
    PluginFactory() = default;
    PluginFactory(const PluginFactory&) = delete;
    PluginFactory& operator=(const PluginFactory&) = delete;
    ~PluginFactory() override = default;

    // Every MIME type gets the same kind of plug-in object.
    FB::PluginCorePtr makePlugin(const std::string& mimetype) override;
    void libraryInitialize() override;
    void libraryDeinitialize() override;
};

// How often the library-wide steps ran in this process, for the tests of
// the module's entry points.
int libraryInitializeCount();
int libraryDeinitializeCount();

// The MIME description text: entries ended by ";", fields by ":".
extern const char* const mimeDescription;
// Fills the description table once.
void loadPluginMetadata();
