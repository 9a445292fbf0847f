#pragma once

// Loads libTalvora.so with dlopen and creates its driver through the factory, exactly as the
// host application does.

#include <memory>
#include <string>

#include "domedriverinterface.h"

class BasicIniUtilInterface;
class TheSkyXFacadeForDriversInterface;

namespace talvora::host {

class LoadedPlugin {
public:
    // Throws std::runtime_error with the loader's message when the library or an entry point
    // is missing.
    explicit LoadedPlugin(const std::string& path);
    ~LoadedPlugin();
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    std::string name() const;
    // A new driver owning `settings` and a fresh mutex and held services.
    std::unique_ptr<DomeDriverInterface> createDriver(BasicIniUtilInterface* settings,
                                                      TheSkyXFacadeForDriversInterface* facade);

private:
    void* handle_ = nullptr;
    void* name_ = nullptr;
    void* factory_ = nullptr;
};

// Where to find the plug-in when no path is given: $TALVORA_PLUGIN, then relative to this
// program, installed (../lib/talvora/plugin/libTalvora.so) or in a build
// (../plugin/libTalvora.so).
std::string defaultPluginPath();

}  // namespace talvora::host
