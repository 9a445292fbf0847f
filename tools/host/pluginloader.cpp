/*
 * Opens the plug-in library, looks up its two entry points and has the factory build a driver
 * around the host's own services. The entry points are kept as plain addresses and cast to their
 * function types when called. A driver's code lives in the library, so the LoadedPlugin must
 * outlast the drivers it made.
 */
#include "pluginloader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "hostservices.h"
#include "pluginentrypoints.h"

namespace talvora::host {

LoadedPlugin::LoadedPlugin(const std::string& path) {
    // RTLD_NOW resolves the library's functions here, so an undefined one fails the load and not a
    // later call.
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw std::runtime_error(::dlerror());
    }
    name_ = ::dlsym(handle_, "sbPlugInName2");
    factory_ = ::dlsym(handle_, "sbPlugInFactory2");
    // The destructor does not run for a constructor that throws, so the library is closed here.
    if (name_ == nullptr || factory_ == nullptr) {
        ::dlclose(handle_);
        throw std::runtime_error(path + " is not a host plug-in: an entry point is missing");
    }
}

LoadedPlugin::~LoadedPlugin() {
    ::dlclose(handle_);
}

std::string LoadedPlugin::name() const {
    HostString name;
    reinterpret_cast<PlugInNameFunction>(name_)(name);
    return name.text();
}

std::unique_ptr<DomeDriverInterface> LoadedPlugin::createDriver(
    BasicIniUtilInterface* settings, TheSkyXFacadeForDriversInterface* facade) {
    void* driver = nullptr;
    const int instance = 0;
    reinterpret_cast<PlugInFactoryFunction>(factory_)("", instance, new HostSerX, facade,
                                                      new HostSleeper, settings, nullptr,
                                                      new HostMutex, new HostTickCount, &driver);
    if (driver == nullptr) {
        throw std::runtime_error("the plug-in's factory made no driver");
    }
    return std::unique_ptr<DomeDriverInterface>(static_cast<DomeDriverInterface*>(driver));
}

std::string defaultPluginPath() {
    if (const char* given = std::getenv("TALVORA_PLUGIN"); given != nullptr && *given) {
        return given;
    }
    // Relative to this program: installed, bin/../lib/talvora/plugin; in a build,
    // tools/../plugin. No path of the build machine is compiled in.
    std::error_code ignored;
    // /usr/bin/talvora-host gives the base /usr. A failure leaves the path empty, and the loop
    // then skips its checks, which would look in the working directory.
    const auto self = std::filesystem::canonical("/proc/self/exe", ignored);
    const auto base = self.parent_path().parent_path();
    for (const auto& candidate : {base / "lib" / "talvora" / "plugin" / "libTalvora.so",
                                  base / "plugin" / "libTalvora.so"}) {
        if (!self.empty() && std::filesystem::exists(candidate, ignored)) {
            return candidate.string();
        }
    }
    return (base / "lib" / "talvora" / "plugin" / "libTalvora.so").string();
}

}  // namespace talvora::host
