#pragma once

// A host in the test's own process: the host services with call recording, and the plug-in
// loaded from the built libTalvora.so with dlopen and created through its factory, exactly as
// the host application does.

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "basiciniutilinterface.h"
#include "basicstringinterface.h"
#include "domedriverinterface.h"
#include "hostreservedinterface.h"
#include "modalsettingsdialoginterface.h"
#include "mutexinterface.h"
#include "pluginentrypoints.h"
#include "serxinterface.h"
#include "sleeperinterface.h"
#include "theskyxfacadefordriversinterface.h"
#include "tickcountinterface.h"
#include "x2guiexchangeinterface.h"
#include "x2guiinterface.h"

namespace talvora::testing {

// What the host's services saw, in order. Shared by every fake of one host.
class CallLog {
public:
    void add(std::string event);
    std::vector<std::string> events() const;
    // Events that start with `prefix`, in order.
    std::vector<std::string> matching(const std::string& prefix) const;
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

struct HostText : BasicStringInterface {
    int setText(const char* text) override {
        value = text;
        ++calls;
        return 0;
    }
    std::string value = "(untouched)";
    int calls = 0;
};

class FakeSettings : public BasicIniUtilInterface {
public:
    explicit FakeSettings(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    ~FakeSettings() override { log_->add("delete settings"); }

    int readInt(const char* section, const char* key, const int& defaultValue) override;
    int writeInt(const char* section, const char* key, const int& value) override;
    double readDouble(const char* section, const char* key, const double& defaultValue) override;
    int writeDouble(const char* section, const char* key, const double& value) override;
    int readString(const char* section, const char* key, const char* defaultValue, char* buffer,
                   int length) override;
    int writeString(const char* section, const char* key, const char* value) override;

    // Stored values by "section/key"; each kind apart, as a host keeps them typed.
    std::map<std::string, int> ints;
    std::map<std::string, double> doubles;
    std::map<std::string, std::string> strings;
    // Fill a string buffer to its very end with this character, without a terminator.
    std::optional<char> overfillStrings;

private:
    std::shared_ptr<CallLog> log_;
};

class FakeMutex : public MutexInterface {
public:
    explicit FakeMutex(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    ~FakeMutex() override { log_->add("delete mutex"); }
    int lock() override;
    int unlock() override;
    bool held() const { return held_; }
    int locks() const { return locks_; }
    int unlocks() const { return unlocks_; }

private:
    std::shared_ptr<CallLog> log_;
    std::mutex mutex_;
    std::atomic<bool> held_{false};
    std::atomic<int> locks_{0};
    std::atomic<int> unlocks_{0};
};

// A service the driver only holds and deletes.
template <typename Interface>
class HeldService : public Interface {
public:
    HeldService(std::shared_ptr<CallLog> log, std::string name)
        : log_(std::move(log)), name_(std::move(name)) {}
    ~HeldService() override { log_->add("delete " + name_); }

private:
    std::shared_ptr<CallLog> log_;
    std::string name_;
};

// The settings form as a script: every call recorded, every answer chosen by the test.
class ScriptedExchange : public X2GUIExchangeInterface {
public:
    explicit ScriptedExchange(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}
    int setText(const char* control, const char* text) override;
    int setEnabled(const char* control, const bool& enabled) override;
    int setChecked(const char* control, const int& state) override;
    int isChecked(const char* control) override;
    int propertyString(const char* control, const char* property, char* buffer,
                       const int& length) override;
    int setPropertyDouble(const char* control, const char* property, const double& value) override;
    int propertyDouble(const char* control, const char* property, double& value) override;

    // What the controls hold: filled by the driver, edited by the test as a user would.
    std::map<std::string, std::string> texts;
    std::map<std::string, bool> enabled;
    std::map<std::string, int> checks;
    std::map<std::string, double> doubles;
    bool failDoubleRead = false;  // leave the caller's value alone
    bool failTextRead = false;    // write nothing into the caller's buffer
    std::optional<char> overfillText;

private:
    std::shared_ptr<CallLog> log_;
};

class ScriptedForm : public X2GUIInterface {
public:
    explicit ScriptedForm(std::shared_ptr<CallLog> log) : log_(std::move(log)), exchange_(log_) {}
    ~ScriptedForm() override { log_->add("delete form"); }
    int loadForm(const char* fileName, const int& deviceType, const int& instanceIndex) override;
    X2GUIExchangeInterface* exchange() override;
    int runModal(bool& pressedOK) override;

    ScriptedExchange& controls() { return exchange_; }
    int loadResult = 0;
    bool noExchange = false;
    int runResult = 0;
    bool pressOK = true;
    // Runs while the form is "shown", before the user's button press.
    std::function<void(ScriptedExchange&)> whileShown;

private:
    std::shared_ptr<CallLog> log_;
    ScriptedExchange exchange_;
};

class ScriptedFacade : public TheSkyXFacadeForDriversInterface {
public:
    explicit ScriptedFacade(std::shared_ptr<CallLog> log)
        : log_(std::move(log)), form(std::make_unique<ScriptedForm>(log_)) {}
    ~ScriptedFacade() override { log_->add("delete facade"); }
    int doCommand(const int& command, void* in, void* inOut) override;

private:
    std::shared_ptr<CallLog> log_;

public:
    int failCreates = 0;  // how many create requests fail before one succeeds
    std::unique_ptr<ScriptedForm> form;
    void* lastEventInterface = reinterpret_cast<void*>(1);
};

// The services one driver is created with. Any may be left null.
struct HostServices {
    explicit HostServices(bool all = true);
    // Deletes the services that no driver took over.
    ~HostServices();
    HostServices(const HostServices&) = delete;
    HostServices& operator=(const HostServices&) = delete;
    bool handedOver = false;
    std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
    SerXInterface* serX = nullptr;
    ScriptedFacade* facade = nullptr;
    SleeperInterface* sleeper = nullptr;
    FakeSettings* settings = nullptr;
    FakeMutex* mutex = nullptr;
    TickCountInterface* tickCount = nullptr;
    int instanceIndex = 0;
};

// libTalvora.so, loaded as the host loads it.
class PluginLibrary {
public:
    PluginLibrary();
    ~PluginLibrary();
    using NameFunction = int (*)(BasicStringInterface&);
    using FactoryFunction = int (*)(const char*, const int&, SerXInterface*,
                                    TheSkyXFacadeForDriversInterface*, SleeperInterface*,
                                    BasicIniUtilInterface*, HostReservedInterface*, MutexInterface*,
                                    TickCountInterface*, void**);
    NameFunction name = nullptr;
    FactoryFunction factory = nullptr;

private:
    void* handle_ = nullptr;
};

// One driver created through the factory; the services belong to it from then on.
class HostDriver {
public:
    HostDriver(PluginLibrary& plugin, HostServices& services);
    ~HostDriver() { delete driver_; }
    HostDriver(const HostDriver&) = delete;
    HostDriver& operator=(const HostDriver&) = delete;

    DomeDriverInterface& dome() { return *driver_; }
    DomeDriverInterface* operator->() { return driver_; }
    ModalSettingsDialogInterface& settingsDialog();
    void destroy() {
        delete driver_;
        driver_ = nullptr;
    }

private:
    DomeDriverInterface* driver_ = nullptr;
};

// The path of the built plug-in and its form, from the build.
const char* pluginPath();

}  // namespace talvora::testing
