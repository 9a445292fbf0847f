/*
 * Plays the host side of a plug-in test: it loads the built library, hands its factory a set of
 * fake services and keeps the driver that comes back. The fakes write their calls to one shared
 * log, so a test can check order across services, while their answers come from maps and switches
 * that the test fills in beforehand. The library must be loaded before a driver is created, and
 * must outlive it. A created driver takes over the services, and a flag in their holder records
 * this so that they are deleted once.
 */
#include "fakehost.h"

#include <dlfcn.h>

#include <cstring>
#include <stdexcept>

namespace talvora::testing {

void CallLog::add(std::string event) {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.push_back(std::move(event));
}

std::vector<std::string> CallLog::events() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return events_;
}

// Works on the copy that events() returns, so the lock is not held while comparing. Taking the
// lock here as well would block, since events() takes the same non-recursive mutex.
std::vector<std::string> CallLog::matching(const std::string& prefix) const {
    std::vector<std::string> found;
    for (const auto& e : events()) {
        // Searching backwards from position 0 can only match at the start, so "lock" finds "lock"
        // but not "unlock". An empty prefix matches every event.
        if (e.rfind(prefix, 0) == 0) {
            found.push_back(e);
        }
    }
    return found;
}

void CallLog::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    events_.clear();
}

namespace {
std::string keyOf(const char* section, const char* key) {
    return std::string(section) + "/" + key;
}
}  // namespace

int FakeSettings::readInt(const char* section, const char* key, const int& defaultValue) {
    log_->add("readInt " + keyOf(section, key) + " " + std::to_string(defaultValue));
    // Looks up with find rather than operator[], so reading a missing key returns the default
    // without storing an entry that a test might take for a write.
    auto found = ints.find(keyOf(section, key));
    return found == ints.end() ? defaultValue : found->second;
}

int FakeSettings::writeInt(const char* section, const char* key, const int& value) {
    log_->add("writeInt " + keyOf(section, key) + " " + std::to_string(value));
    ints[keyOf(section, key)] = value;
    return 0;
}

double FakeSettings::readDouble(const char* section, const char* key, const double& defaultValue) {
    // std::to_string prints doubles with six decimals, so a default of 1.5 is logged as 1.500000;
    // expected events must be spelled that way.
    log_->add("readDouble " + keyOf(section, key) + " " + std::to_string(defaultValue));
    auto found = doubles.find(keyOf(section, key));
    return found == doubles.end() ? defaultValue : found->second;
}

int FakeSettings::writeDouble(const char* section, const char* key, const double& value) {
    log_->add("writeDouble " + keyOf(section, key) + " " + std::to_string(value));
    doubles[keyOf(section, key)] = value;
    return 0;
}

int FakeSettings::readString(const char* section, const char* key, const char* defaultValue,
                             char* buffer, int length) {
    log_->add("readString " + keyOf(section, key) + " " + defaultValue + " " +
              std::to_string(length));
    // Takes precedence over stored values: all `length` bytes are filled and no terminator is
    // written, yet the call still reports success. The caller has to bound the text itself.
    if (overfillStrings) {
        std::memset(buffer, *overfillStrings, static_cast<std::size_t>(length));
        return 0;
    }
    auto found = strings.find(keyOf(section, key));
    const std::string value = found == strings.end() ? defaultValue : found->second;
    // Copies at most length - 1 characters and then terminates, because strncpy adds no terminator
    // when it truncates. With length 4, "abcdef" arrives as "abc". The length must be at least 1.
    std::strncpy(buffer, value.c_str(), static_cast<std::size_t>(length) - 1);
    buffer[length - 1] = '\0';
    return 0;
}

int FakeSettings::writeString(const char* section, const char* key, const char* value) {
    log_->add("writeString " + keyOf(section, key) + " " + value);
    strings[keyOf(section, key)] = value;
    return 0;
}

int FakeMutex::lock() {
    // Taken before the bookkeeping, so a waiting thread is neither counted nor logged until it
    // really owns the mutex.
    mutex_.lock();
    held_ = true;
    ++locks_;
    log_->add("lock");
    return 0;
}

int FakeMutex::unlock() {
    // Logged and counted while the mutex is still held; otherwise the next owner's "lock" could
    // appear in the log before this "unlock".
    log_->add("unlock");
    ++unlocks_;
    held_ = false;
    mutex_.unlock();
    return 0;
}

int ScriptedExchange::setText(const char* control, const char* text) {
    log_->add(std::string("setText ") + control + " " + text);
    texts[control] = text;
    return 0;
}

int ScriptedExchange::setEnabled(const char* control, const bool& on) {
    log_->add(std::string("setEnabled ") + control + " " + (on ? "1" : "0"));
    enabled[control] = on;
    return 0;
}

int ScriptedExchange::setChecked(const char* control, const int& state) {
    log_->add(std::string("setChecked ") + control + " " + std::to_string(state));
    checks[control] = state;
    return 0;
}

int ScriptedExchange::isChecked(const char* control) {
    log_->add(std::string("isChecked ") + control);
    // A control that was never set reads as 0, and operator[] leaves that entry behind in the map.
    return checks[control];
}

int ScriptedExchange::propertyString(const char* control, const char* property, char* buffer,
                                     const int& length) {
    log_->add(std::string("propertyString ") + control + " " + property + " " +
              std::to_string(length));
    // Checked before the overfill switch, so with both set the read fails and the buffer stays
    // untouched.
    if (failTextRead) {
        return 1;
    }
    if (overfillText) {
        std::memset(buffer, *overfillText, static_cast<std::size_t>(length));
        return 0;
    }
    std::strncpy(buffer, texts[control].c_str(), static_cast<std::size_t>(length) - 1);
    buffer[length - 1] = '\0';
    return 0;
}

int ScriptedExchange::setPropertyDouble(const char* control, const char* property,
                                        const double& value) {
    log_->add(std::string("setPropertyDouble ") + control + " " + property + " " +
              std::to_string(value));
    // Keyed by control alone: the property name is only logged, so two properties of one control
    // share a single value.
    doubles[control] = value;
    return 0;
}

int ScriptedExchange::propertyDouble(const char* control, const char* property, double& value) {
    log_->add(std::string("propertyDouble ") + control + " " + property);
    if (failDoubleRead) {
        return 1;
    }
    value = doubles[control];
    return 0;
}

int ScriptedForm::loadForm(const char* fileName, const int& deviceType, const int& instanceIndex) {
    log_->add(std::string("loadForm ") + fileName + " " + std::to_string(deviceType) + " " +
              std::to_string(instanceIndex));
    return loadResult;
}

X2GUIExchangeInterface* ScriptedForm::exchange() {
    log_->add("exchange");
    return noExchange ? nullptr : &exchange_;
}

int ScriptedForm::runModal(bool& pressedOK) {
    log_->add("runModal");
    // The script runs before the result is decided, so it can edit the controls and even change
    // runResult or pressOK for this same call.
    if (whileShown) {
        whileShown(exchange_);
    }
    // On an error pressedOK is left as the caller set it.
    if (runResult != 0) {
        return runResult;
    }
    pressedOK = pressOK;
    return 0;
}

int ScriptedFacade::doCommand(const int& command, void* in, void* inOut) {
    log_->add("doCommand " + std::to_string(command));
    // For both form commands inOut points to the caller's form pointer: creation fills it, and
    // release reads it.
    auto** formSlot = static_cast<X2GUIInterface**>(inOut);
    if (command == CreateModalForm) {
        lastEventInterface = in;
        // Counts down one failure per request: with failCreates at 2, the first two requests
        // return 1 and leave the slot alone, and the third delivers the form.
        if (failCreates > 0) {
            --failCreates;
            return 1;
        }
        *formSlot = form.get();
        return 0;
    }
    if (command == ReleaseModalForm) {
        // Only records whether the pointer is the one handed out. The form stays owned by the
        // facade and is destroyed with it, so it can be created again after a release.
        log_->add(*formSlot == form.get() ? "released form" : "released a stranger");
        return 0;
    }
    return 1;
}

HostServices::HostServices(bool all) {
    if (!all) {
        return;
    }
    serX = new HeldService<SerXInterface>(log, "serX");
    facade = new ScriptedFacade(log);
    sleeper = new HeldService<SleeperInterface>(log, "sleeper");
    settings = new FakeSettings(log);
    mutex = new FakeMutex(log);
    tickCount = new HeldService<TickCountInterface>(log, "tickCount");
}

HostServices::~HostServices() {
    // Set by HostDriver once the factory has delivered a driver, which then deletes the services;
    // deleting them here too would free them twice.
    if (handedOver) {
        return;
    }
    delete serX;
    delete facade;
    delete sleeper;
    delete settings;
    delete mutex;
    delete tickCount;
}

const char* pluginPath() {
    return TALVORA_PLUGIN_PATH;
}

PluginLibrary::PluginLibrary() {
    // RTLD_NOW resolves every function symbol at load, so a missing one fails here rather than in
    // the middle of a test. RTLD_LOCAL keeps the plug-in's symbols from resolving those of
    // libraries loaded later.
    handle_ = ::dlopen(pluginPath(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        throw std::runtime_error(std::string("dlopen: ") + ::dlerror());
    }
    name = reinterpret_cast<PlugInNameFunction>(::dlsym(handle_, "sbPlugInName2"));
    factory = reinterpret_cast<PlugInFactoryFunction>(::dlsym(handle_, "sbPlugInFactory2"));
    if (name == nullptr || factory == nullptr) {
        throw std::runtime_error("the plug-in lacks an entry point");
    }
}

PluginLibrary::~PluginLibrary() {
    ::dlclose(handle_);
}

HostDriver::HostDriver(PluginLibrary& plugin, HostServices& services) {
    // Starts non-null so that a null afterwards can only have been written by the factory; an
    // untouched slot does not pass for a refusal.
    void* created = reinterpret_cast<void*>(1);
    plugin.factory("", services.instanceIndex, services.serX, services.facade, services.sleeper,
                   services.settings, nullptr, services.mutex, services.tickCount, &created);
    driver_ = static_cast<DomeDriverInterface*>(created);
    // Recorded before the throw below: when no driver was made, the services stay with
    // HostServices, whose destructor deletes them.
    services.handedOver = driver_ != nullptr;
    if (driver_ == nullptr) {
        throw std::runtime_error("the factory made no driver");
    }
}

ModalSettingsDialogInterface& HostDriver::settingsDialog() {
    void* view = nullptr;
    // The return code is ignored; the view pointer, null beforehand, decides whether the driver
    // offers a dialog.
    driver_->queryAbstraction(ModalSettingsDialogInterface_Name, &view);
    if (view == nullptr) {
        throw std::runtime_error("no settings dialog");
    }
    return *static_cast<ModalSettingsDialogInterface*>(view);
}

}  // namespace talvora::testing
