#include "pluginloader.h"

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "hostservices.h"
#include "pluginentrypoints.h"

namespace talvora::host {

LoadedPlugin::LoadedPlugin(const std::string& path) {
    handle_ = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw std::runtime_error(::dlerror());
    }
    name_ = ::dlsym(handle_, "sbPlugInName2");
    factory_ = ::dlsym(handle_, "sbPlugInFactory2");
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
    std::error_code ignored;
    const auto self = std::filesystem::canonical("/proc/self/exe", ignored);
    if (!self.empty()) {
        const auto beside = self.parent_path().parent_path() / "plugin" / "libTalvora.so";
        if (std::filesystem::exists(beside, ignored)) {
            return beside.string();
        }
    }
    return TALVORA_BUILT_PLUGIN;
}

}  // namespace talvora::host
